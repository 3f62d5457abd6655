// The forward pass, every step of it a kernel (products, attention, and the elementwise norms,
// rotation, SwiGLU and residual sums). Activations are float; the key/value cache is half
// precision. A single token (decode) goes through as one decode step on the pool.
#include "ModelRuntime/model/Transformer.h"

#include "ModelRuntime/io/LoadError.h"
#include "ModelRuntime/kernels/DecodeStep.h"
#include "ModelRuntime/model/WeightLoader.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace haldimere::runtime {
namespace {

// Floats that start on a cache line, within memory of their own.
class LineAligned {
  public:
    explicit LineAligned(int64_t count)
        : memory_(
              std::make_unique_for_overwrite<float[]>(static_cast<size_t>(count + lineFloats))) {
        const auto address = reinterpret_cast<uintptr_t>(memory_.get());
        const uintptr_t line = lineFloats * sizeof(float);
        data_ = memory_.get() + ((address + line - 1) / line * line - address) / sizeof(float);
    }
    float* get() const { return data_; }

  private:
    static constexpr int64_t lineFloats = 16;
    std::unique_ptr<float[]> memory_;
    float* data_ = nullptr;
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

void Transformer::forward(const int* tokens, int64_t count, KVCache& cache, float* logits) const {
    if (count <= 0) return;
    for (int64_t i = 0; i < count; ++i) {
        if (tokens[i] < 0 || tokens[i] >= embedding_.rows()) {
            throw std::out_of_range("The token id " + std::to_string(tokens[i]) +
                                    " is outside the model's vocabulary.");
        }
    }
    if (count == 1) {
        decode(tokens[0], cache, logits);
        return;
    }
    const int64_t hidden = config_.hiddenSize;
    const int headDim = config_.headDim;
    const int heads = config_.headCount;
    const int kvHeads = config_.kvHeadCount;
    const int64_t queryWidth = int64_t{heads} * headDim;
    const int64_t kvWidth = int64_t{kvHeads} * headDim;
    const int64_t inner = config_.intermediateSize;
    const int64_t start = cache.length();
    cache.reserve(start + count);
    const int64_t capacity = cache.capacity();
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));

    // Left uninitialised: every step writes its output in full before it is read, and zeroing
    // tens of megabytes would be serial work between the threaded kernels of a prefill step.
    // On whole cache lines: the products' threads write neighbouring rows of each token, and a
    // vector of them that straddled two lines made a product 3-9% slower on one thread.
    auto buffer = [count](int64_t width) { return LineAligned(count * width); };
    auto x = buffer(hidden), normed = buffer(hidden), projected = buffer(hidden);
    auto query = buffer(queryWidth), attended = buffer(queryWidth);
    auto key = buffer(kvWidth), value = buffer(kvWidth);
    auto gate = buffer(inner), up = buffer(inner);

    embedding_.rows(tokens, count, x.get());

    const Rope::Angles angles = rope_.angles(count, start);
    const double eps = config_.rmsNormEps;
    for (size_t index = 0; index < layers_.size(); ++index) {
        const Layer& layer = layers_[index];
        kernels::rmsNorm(x.get(), layer.inputNorm.data(), count, hidden, eps, normed.get());
        applyAll(
            {{&layer.query, query.get()}, {&layer.key, key.get()}, {&layer.value, value.get()}},
            normed.get(), count);
        if (config_.qkNorm) {
            kernels::rmsNorm(query.get(), layer.queryNorm.data(), count * heads, headDim, eps,
                             query.get());
            kernels::rmsNorm(key.get(), layer.keyNorm.data(), count * kvHeads, headDim, eps,
                             key.get());
        }
        rope_.apply(query.get(), heads, angles);
        rope_.apply(key.get(), kvHeads, angles);

        uint16_t* keys = cache.keys(static_cast<int>(index));
        uint16_t* values = cache.values(static_cast<int>(index));
        kernels::storeKeys(key.get(), count, kvHeads, headDim, capacity, start, keys);
        kernels::storeHalves(value.get(), count, kvHeads, headDim, capacity, start, values);
        kernels::attention(query.get(), keys, values, capacity, start, count, heads, kvHeads,
                           headDim, scale, attended.get());
        layer.output.apply(attended.get(), count, projected.get());
        kernels::addInto(x.get(), projected.get(), count * hidden);

        kernels::rmsNorm(x.get(), layer.postAttentionNorm.data(), count, hidden, eps, normed.get());
        applyAll({{&layer.gate, gate.get()}, {&layer.up, up.get()}}, normed.get(), count);
        kernels::swiGlu(gate.get(), up.get(), count * inner, gate.get());
        layer.down.apply(gate.get(), count, projected.get());
        kernels::addInto(x.get(), projected.get(), count * hidden);
    }
    cache.advance(count);
    if (logits == nullptr) return;
    std::vector<float> last(static_cast<size_t>(hidden));
    kernels::rmsNorm(x.get() + (count - 1) * hidden, finalNorm_.data(), 1, hidden, eps,
                     last.data());
    if (head_) {
        head_->apply(last.data(), 1, logits);
    } else {
        kernels::matmul(embedding_, last.data(), 1, logits);
    }
}

void Transformer::decode(int token, KVCache& cache, float* logits) const {
    const int64_t hidden = config_.hiddenSize;
    const int headDim = config_.headDim;
    const int heads = config_.headCount;
    const int kvHeads = config_.kvHeadCount;
    const int64_t inner = config_.intermediateSize;
    const int64_t position = cache.length();
    cache.reserve(position + 1);
    const int64_t capacity = cache.capacity();
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    const double eps = config_.rmsNormEps;

    // The activations of one row: x, normed, projected, query, attended, key, value, gate, up.
    thread_local std::vector<float> buffer;
    const int64_t queryWidth = int64_t{heads} * headDim;
    const int64_t kvWidth = int64_t{kvHeads} * headDim;
    buffer.resize(static_cast<size_t>(3 * hidden + 2 * queryWidth + 2 * kvWidth + 2 * inner));
    float* x = buffer.data();
    float* normed = x + hidden;
    float* projected = normed + hidden;
    float* query = projected + hidden;
    float* attended = query + queryWidth;
    float* key = attended + queryWidth;
    float* value = key + kvWidth;
    float* gate = value + kvWidth;
    float* up = gate + inner;
    const Rope::Angles angles = rope_.angles(1, position);

    embedding_.row(token, x);
    auto addBias = [](const Linear& layer, float* y) {
        if (!layer.bias.empty()) kernels::addInto(y, layer.bias.data(), layer.outputs());
    };
    // The serial work between the step's phases, by layer.
    const std::function<void(int64_t)> beforeAttention = [&](int64_t index) {
        if (index > 0) {
            addBias(layers_[index - 1].down, projected);
            kernels::addInto(x, projected, hidden);
        }
        kernels::rmsNorm(x, layers_[index].inputNorm.data(), 1, hidden, eps, normed);
    };
    const std::function<void(int64_t)> afterProjections = [&](int64_t index) {
        const Layer& layer = layers_[index];
        addBias(layer.query, query);
        addBias(layer.key, key);
        addBias(layer.value, value);
        if (config_.qkNorm) {
            kernels::rmsNorm(query, layer.queryNorm.data(), heads, headDim, eps, query);
            kernels::rmsNorm(key, layer.keyNorm.data(), kvHeads, headDim, eps, key);
        }
        rope_.apply(query, heads, angles);
        rope_.apply(key, kvHeads, angles);
    };
    const std::function<void(int64_t)> beforeMlp = [&](int64_t index) {
        addBias(layers_[index].output, projected);
        kernels::addInto(x, projected, hidden);
        kernels::rmsNorm(x, layers_[index].postAttentionNorm.data(), 1, hidden, eps, normed);
    };
    // The down product's input, a range at a time on all the step's threads.
    const std::function<void(int64_t, int64_t, int64_t)> downInput =
        [&](int64_t index, int64_t begin, int64_t end) {
            const Layer& layer = layers_[index];
            if (!layer.gate.bias.empty())
                kernels::addInto(gate + begin, layer.gate.bias.data() + begin, end - begin);
            if (!layer.up.bias.empty())
                kernels::addInto(up + begin, layer.up.bias.data() + begin, end - begin);
            kernels::swiGlu(gate + begin, up + begin, end - begin, gate + begin);
        };
    const std::function<void(int64_t)> finalNorm = [&](int64_t) {
        if (!layers_.empty()) {
            addBias(layers_.back().down, projected);
            kernels::addInto(x, projected, hidden);
        }
        kernels::rmsNorm(x, finalNorm_.data(), 1, hidden, eps, normed);
    };
    const std::function<void(int64_t)> headBias = [&](int64_t) { addBias(*head_, logits); };

    thread_local kernels::DecodeStep step;
    step.clear();
    for (size_t index = 0; index < layers_.size(); ++index) {
        const Layer& layer = layers_[index];
        const auto i = static_cast<int64_t>(index);
        step.serial(beforeAttention, i);
        const kernels::Product projections[] = {
            {&layer.query.weight, query}, {&layer.key.weight, key}, {&layer.value.weight, value}};
        step.products(projections, normed);
        step.serial(afterProjections, i);
        step.attention(query, key, value, cache.keys(static_cast<int>(index)),
                       cache.values(static_cast<int>(index)), capacity, position, heads, kvHeads,
                       headDim, scale, attended);
        const kernels::Product output[] = {{&layer.output.weight, projected}};
        step.products(output, attended);
        step.serial(beforeMlp, i);
        const kernels::Product gateUp[] = {{&layer.gate.weight, gate}, {&layer.up.weight, up}};
        step.products(gateUp, normed);
        const kernels::Product down[] = {{&layer.down.weight, projected}};
        step.products(down, gate, {&downInput, i, 1});
    }
    if (logits != nullptr) {
        step.serial(finalNorm, 0);
        const kernels::Product head[] = {{head_ ? &head_->weight : &embedding_, logits}};
        step.products(head, normed);
        if (head_) step.serial(headBias, 0);
    }
    step.run();
    cache.advance(1);
}

} // namespace haldimere::runtime
