// The forward pass, every step of it a kernel (products, attention, and the elementwise norms,
// rotation, SwiGLU and residual sums). Activations are float; the key/value cache is half
// precision. The steps are written once (Transformer::steps) and run by one of two passes: a
// prompt's rows go through each step at once, a single token (decode) goes through as one decode
// step on the pool.
#include "ModelRuntime/model/Transformer.h"

#include "ModelRuntime/Cancellation.h"
#include "ModelRuntime/io/LoadError.h"
#include "ModelRuntime/kernels/DecodeStep.h"
#include "ModelRuntime/model/WeightLoader.h"

#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string>

namespace haldimere::runtime {
namespace {

// The activations of one row, by role; each pass lays them out in buffers of its own.
enum class Activation { x, normed, projected, query, attended, key, value, gate, up, logits };
using Activations = std::array<float*, 10>;

// The floats of one row of each activation but the logits.
std::array<int64_t, 9> activationWidths(const ModelConfig& config) {
    const int64_t hidden = config.hiddenSize;
    const int64_t queryWidth = int64_t{config.headCount} * config.headDim;
    const int64_t kvWidth = int64_t{config.kvHeadCount} * config.headDim;
    const int64_t inner = config.intermediateSize;
    return {hidden, hidden, hidden, queryWidth, queryWidth, kvWidth, kvWidth, inner, inner};
}

// Elementwise work on the activations of every row.
struct Elementwise {
    enum class Kind { rmsNorm, add, addBias, swiGlu, rope } kind;
    Activation target;
    Activation source;              // rmsNorm: its input; add: the addend; swiGlu: up
    const float* weights = nullptr; // rmsNorm: the norm's weights; addBias: the bias
    int64_t width = 0;              // elements of a row, or of a head for rmsNorm and rope
    int heads = 1;                  // rmsNorm and rope: groups of `width` in a row

    // Element i of the target depends on element i of its operands alone.
    bool pointwise() const {
        return kind == Kind::add || kind == Kind::addBias || kind == Kind::swiGlu;
    }
};

Elementwise rmsNorm(Activation from, const std::vector<float>& weights, Activation to,
                    int heads = 1) {
    const auto width = static_cast<int64_t>(weights.size());
    return {Elementwise::Kind::rmsNorm, to, from, weights.data(), width, heads};
}

Elementwise add(Activation target, Activation addend, int64_t width) {
    return {Elementwise::Kind::add, target, addend, nullptr, width};
}

Elementwise addBias(Activation target, const std::vector<float>& bias) {
    const auto width = static_cast<int64_t>(bias.size());
    return {Elementwise::Kind::addBias, target, target, bias.data(), width};
}

Elementwise swiGlu(Activation gate, Activation up, int64_t width) {
    return {Elementwise::Kind::swiGlu, gate, up, nullptr, width};
}

Elementwise rope(Activation target, int heads, int headDim) {
    return {Elementwise::Kind::rope, target, target, nullptr, headDim, heads};
}

// One of a step's products of the same input: a matrix, its bias (empty for none) and the
// activation it writes.
struct Output {
    const kernels::PackedMatrix* matrix;
    const std::vector<float>* bias;
    Activation y;
};

Output output(const Linear& layer, Activation y) {
    return {&layer.weight, &layer.bias, y};
}

// What both passes share: the shape of the model and the elementwise work on their activations.
class PassBase {
  public:
    // Where the embedding of the rows goes.
    float* input() const { return at(Activation::x); }

  protected:
    PassBase(const ModelConfig& config, const Rope& rope, int64_t rows, int64_t firstPosition)
        : config_(config), rope_(rope), angles_(rope.angles(rows, firstPosition)),
          scale_(1.0f / std::sqrt(static_cast<float>(config.headDim))) {}

    float* at(Activation a) const { return activations_[static_cast<size_t>(a)]; }

    // The work on `rows` rows.
    void run(const Elementwise& op, int64_t rows) const {
        float* target = at(op.target);
        switch (op.kind) {
        case Elementwise::Kind::rmsNorm:
            kernels::rmsNorm(at(op.source), op.weights, rows * op.heads, op.width,
                             config_.rmsNormEps, target);
            break;
        case Elementwise::Kind::add:
            kernels::addInto(target, at(op.source), rows * op.width);
            break;
        case Elementwise::Kind::addBias:
            kernels::addBias(target, op.weights, rows, op.width);
            break;
        case Elementwise::Kind::swiGlu:
            kernels::swiGlu(target, at(op.source), rows * op.width, target);
            break;
        case Elementwise::Kind::rope:
            rope_.apply(target, op.heads, angles_);
            break;
        }
    }
    // Pointwise work on elements [begin, end) of one row.
    void runRange(const Elementwise& op, int64_t begin, int64_t end) const {
        float* target = at(op.target) + begin;
        switch (op.kind) {
        case Elementwise::Kind::add:
            kernels::addInto(target, at(op.source) + begin, end - begin);
            break;
        case Elementwise::Kind::addBias:
            kernels::addInto(target, op.weights + begin, end - begin);
            break;
        case Elementwise::Kind::swiGlu:
            kernels::swiGlu(target, at(op.source) + begin, end - begin, target);
            break;
        default:
            break; // flush hands out pointwise work alone
        }
    }

    const ModelConfig& config_;
    const Rope& rope_;
    const Rope::Angles angles_;
    const float scale_;
    Activations activations_{};
};

// A prompt's rows through each step at once, each step a threaded kernel.
class PrefillPass : public PassBase {
  public:
    PrefillPass(const ModelConfig& config, const Rope& rope, KVCache& cache, int64_t count,
                float* logits, Transformer::Workspace& workspace)
        : PassBase(config, rope, count, cache.length()), cache_(cache), rows_(count),
          start_(cache.length()) {
        const auto widths = activationWidths(config);
        // Not cleared between steps: every step writes its output in full before it is read.
        // Each activation starts on a cache line: the products' threads write neighbouring rows
        // of each token, and a vector of them that straddled two lines made a product 3-9%
        // slower on one thread.
        constexpr int64_t lineFloats = 16;
        std::array<int64_t, std::size(widths)> offsets{};
        int64_t floats = 0;
        for (size_t a = 0; a < std::size(widths); ++a) {
            offsets[a] = floats;
            floats += (count * widths[a] + lineFloats - 1) / lineFloats * lineFloats;
        }
        float* memory = workspace.reserve(static_cast<size_t>(floats));
        for (size_t a = 0; a < std::size(widths); ++a)
            activations_[a] = memory + offsets[a];
        activations_[static_cast<size_t>(Activation::logits)] = logits;
    }

    void elementwise(const Elementwise& op) { run(op, rows_); }

    void products(std::initializer_list<Output> outputs, Activation input) {
        std::vector<kernels::Product> products;
        for (const Output& o : outputs)
            products.push_back({o.matrix, at(o.y)});
        kernels::matmul(products, at(input), rows_);
        for (const Output& o : outputs) {
            if (!o.bias->empty()) elementwise(addBias(o.y, *o.bias));
        }
    }

    void attention(int layer) {
        const int headDim = config_.headDim;
        const int heads = config_.headCount;
        const int kvHeads = config_.kvHeadCount;
        const int64_t capacity = cache_.capacity();
        uint16_t* keys = cache_.keys(layer);
        uint16_t* values = cache_.values(layer);
        kernels::storeKeys(at(Activation::key), rows_, kvHeads, headDim, capacity, start_, keys);
        kernels::storeHalves(at(Activation::value), rows_, kvHeads, headDim, capacity, start_,
                             values);
        kernels::attention(at(Activation::query), keys, values, capacity, start_, rows_, heads,
                           kvHeads, headDim, scale_, at(Activation::attended));
    }

    // Only the last row goes on to the head.
    void lastRow() {
        activations_[static_cast<size_t>(Activation::x)] +=
            (rows_ - 1) * static_cast<int64_t>(config_.hiddenSize);
        rows_ = 1;
    }

    void finish() {}
    // A long prompt's step takes seconds on a large model: a stop request is taken per layer.
    void checkpoint() const { throwIfCancelled(); }

  private:
    KVCache& cache_;
    int64_t rows_;
    const int64_t start_;
};

// One token laid out as one decode step on the pool: its products and attention are the step's
// phases, and the elementwise work between them runs before the next phase.
class DecodePass : public PassBase {
  public:
    DecodePass(const ModelConfig& config, const Rope& rope, KVCache& cache, float* logits)
        : PassBase(config, rope, 1, cache.length()), cache_(cache), position_(cache.length()),
          scratch_(scratch()) {
        const auto widths = activationWidths(config);
        std::vector<float>& buffer = scratch_.activations;
        buffer.resize(
            static_cast<size_t>(std::accumulate(widths.begin(), widths.end(), int64_t{0})));
        float* next = buffer.data();
        for (size_t a = 0; a < std::size(widths); ++a) {
            activations_[a] = next;
            next += widths[a];
        }
        activations_[static_cast<size_t>(Activation::logits)] = logits;
        scratch_.step.clear();
        scratch_.work.clear();
        scratch_.groups.clear();
    }

    void elementwise(const Elementwise& op) { scratch_.work.push_back(op); }

    void products(std::initializer_list<Output> outputs, Activation input) {
        const kernels::InputStep before = flush(outputs.begin()->matrix->cols());
        kernels::Product products[3];
        assert(outputs.size() <= std::size(products));
        size_t count = 0;
        for (const Output& o : outputs)
            products[count++] = {o.matrix, at(o.y)};
        scratch_.step.products(std::span(products, count), at(input), before);
        for (const Output& o : outputs) {
            if (!o.bias->empty()) elementwise(addBias(o.y, *o.bias));
        }
    }

    void attention(int layer) {
        flush(0);
        scratch_.step.attention(at(Activation::query), at(Activation::key), at(Activation::value),
                                cache_.keys(layer), cache_.values(layer), cache_.capacity(),
                                position_, config_.headCount, config_.kvHeadCount, config_.headDim,
                                scale_, at(Activation::attended));
    }

    void lastRow() {}

    void finish() {
        flush(0);
        scratch_.step.run();
    }
    // A token's steps are recorded first and run at finish(); stopping waits for the token.
    void checkpoint() const {}

  private:
    // A run of the step's elementwise work, [first, last) of Scratch::work.
    struct Group {
        size_t first, last;
    };
    // The step and its work outlive a pass: their memory is kept from token to token.
    struct Scratch {
        kernels::DecodeStep step;
        std::vector<float> activations;
        std::vector<Elementwise> work;
        std::vector<Group> groups;
    };
    static Scratch& scratch() {
        thread_local Scratch scratch;
        return scratch;
    }

    // The work laid out since the last phase goes before the next one. Pointwise work on one
    // row of the next product's input width (the biases of gate and up, and SwiGLU, before the
    // down product) runs on the product's threads range by range; anything else serially on one
    // thread. inputWidth is 0 before a phase other than a product.
    kernels::InputStep flush(int64_t inputWidth) {
        std::vector<Elementwise>& work = scratch_.work;
        const size_t first = scratch_.groups.empty() ? 0 : scratch_.groups.back().last;
        if (first == work.size()) return {};
        bool byRange = inputWidth > 0;
        for (size_t i = first; i < work.size(); ++i)
            byRange = byRange && work[i].pointwise() && work[i].width == inputWidth;
        const auto group = static_cast<int64_t>(scratch_.groups.size());
        scratch_.groups.push_back({first, work.size()});
        if (byRange) return {&ranges_, group, 1};
        scratch_.step.serial(serial_, group);
        return {};
    }

    KVCache& cache_;
    const int64_t position_;
    Scratch& scratch_;
    const std::function<void(int64_t)> serial_ = [this](int64_t group) {
        const Group g = scratch_.groups[static_cast<size_t>(group)];
        for (size_t i = g.first; i < g.last; ++i)
            run(scratch_.work[i], 1);
    };
    const std::function<void(int64_t, int64_t, int64_t)> ranges_ =
        [this](int64_t group, int64_t begin, int64_t end) {
            const Group g = scratch_.groups[static_cast<size_t>(group)];
            for (size_t i = g.first; i < g.last; ++i)
                runRange(scratch_.work[i], begin, end);
        };
};

} // namespace

Transformer::Transformer(const ModelConfig& config, kernels::PackedMatrix embedding,
                         std::optional<Linear> head, std::vector<float> finalNorm)
    : config_(config), rope_(config), embedding_(std::move(embedding)), head_(std::move(head)),
      finalNorm_(std::move(finalNorm)) {}

Transformer Transformer::load(const ModelConfig& config, const WeightFiles& files) {
    WeightLoader weights(files, config);
    const int64_t hidden = config.hiddenSize;
    const int64_t vocab = config.vocabSize;
    const int64_t queryWidth = int64_t{config.headCount} * config.headDim;
    const int64_t kvWidth = int64_t{config.kvHeadCount} * config.headDim;
    const int64_t inner = config.intermediateSize;

    // Tied exactly when the folder has no separate output head, whatever the config claims.
    std::optional<Linear> head;
    if (weights.has("lm_head.weight")) head = weights.linear("lm_head", vocab, hidden, false);
    Transformer model(config, weights.matrix("model.embed_tokens", vocab, hidden), std::move(head),
                      weights.vector("model.norm.weight", hidden));

    const bool qkvBias = config.qkvBias || config.attentionBias;
    for (int index = 0; index < config.layerCount; ++index) {
        const std::string prefix = "model.layers." + std::to_string(index) + ".";
        const std::string attention = prefix + "self_attn.";
        const std::string mlp = prefix + "mlp.";
        Layer layer{
            weights.vector(prefix + "input_layernorm.weight", hidden),
            weights.linear(attention + "q_proj", queryWidth, hidden, qkvBias),
            weights.linear(attention + "k_proj", kvWidth, hidden, qkvBias),
            weights.linear(attention + "v_proj", kvWidth, hidden, qkvBias),
            weights.linear(attention + "o_proj", hidden, queryWidth, config.attentionBias),
            {},
            {},
            weights.vector(prefix + "post_attention_layernorm.weight", hidden),
            weights.linear(mlp + "gate_proj", inner, hidden, config.mlpBias),
            weights.linear(mlp + "up_proj", inner, hidden, config.mlpBias),
            weights.linear(mlp + "down_proj", hidden, inner, config.mlpBias),
        };
        if (config.qkNorm) {
            layer.queryNorm = weights.vector(attention + "q_norm.weight", config.headDim);
            layer.keyNorm = weights.vector(attention + "k_norm.weight", config.headDim);
        }
        model.layers_.push_back(std::move(layer));
    }
    return model;
}

KVCache Transformer::newCache() const {
    return KVCache(config_.layerCount, config_.kvHeadCount, config_.headDim);
}

template <typename Pass> void Transformer::steps(Pass& pass, bool withLogits) const {
    using enum Activation;
    const int headDim = config_.headDim;
    const int heads = config_.headCount;
    const int kvHeads = config_.kvHeadCount;
    for (size_t index = 0; index < layers_.size(); ++index) {
        const Layer& layer = layers_[index];
        pass.checkpoint();
        pass.elementwise(rmsNorm(x, layer.inputNorm, normed));
        pass.products(
            {output(layer.query, query), output(layer.key, key), output(layer.value, value)},
            normed);
        if (config_.qkNorm) {
            pass.elementwise(rmsNorm(query, layer.queryNorm, query, heads));
            pass.elementwise(rmsNorm(key, layer.keyNorm, key, kvHeads));
        }
        pass.elementwise(rope(query, heads, headDim));
        pass.elementwise(rope(key, kvHeads, headDim));
        pass.attention(static_cast<int>(index));
        pass.products({output(layer.output, projected)}, attended);
        pass.elementwise(add(x, projected, config_.hiddenSize));

        pass.elementwise(rmsNorm(x, layer.postAttentionNorm, normed));
        pass.products({output(layer.gate, gate), output(layer.up, up)}, normed);
        pass.elementwise(swiGlu(gate, up, config_.intermediateSize));
        pass.products({output(layer.down, projected)}, gate);
        pass.elementwise(add(x, projected, config_.hiddenSize));
    }
    if (!withLogits) return;
    pass.lastRow();
    pass.elementwise(rmsNorm(x, finalNorm_, normed));
    static const std::vector<float> noBias;
    pass.products({head_ ? output(*head_, logits) : Output{&embedding_, &noBias, logits}}, normed);
}

float* Transformer::Workspace::reserve(size_t floats) {
    if (!memory_ || floats * sizeof(float) > memory_.get_deleter().bytes) {
        memory_.reset();
        memory_ = kernels::mapLarge(floats * sizeof(float));
    }
    return static_cast<float*>(memory_.get());
}

void Transformer::forward(const int* tokens, int64_t count, KVCache& cache, float* logits,
                          Workspace* workspace) const {
    if (count <= 0) return;
    for (int64_t i = 0; i < count; ++i) {
        if (tokens[i] < 0 || tokens[i] >= embedding_.rows()) {
            throw std::out_of_range("The token id " + std::to_string(tokens[i]) +
                                    " is outside the model's vocabulary.");
        }
    }
    cache.reserve(cache.length() + count);
    if (count == 1) {
        DecodePass pass(config_, rope_, cache, logits);
        embedding_.row(tokens[0], pass.input());
        steps(pass, logits != nullptr);
        pass.finish();
    } else {
        Workspace own;
        PrefillPass pass(config_, rope_, cache, count, logits, workspace ? *workspace : own);
        embedding_.rows(tokens, count, pass.input());
        steps(pass, logits != nullptr);
        pass.finish();
    }
    cache.advance(count);
}

} // namespace haldimere::runtime
