// The forward pass, every step of it a kernel (products, attention, and the elementwise norms,
// rotation, SwiGLU and residual sums). Activations are float; the key/value cache is half
// precision.
#include "model/Transformer.h"

#include "io/LoadError.h"
#include "model/WeightLoader.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace haldimere::runtime {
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
    auto buffer = [count](int64_t width) {
        return std::make_unique_for_overwrite<float[]>(count * width);
    };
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
        applyAll({{&layer.query, query.get()}, {&layer.key, key.get()},
                  {&layer.value, value.get()}},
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
        kernels::attention(query.get(), keys, values, capacity, start, count, heads, kvHeads, headDim,
                           scale, attended.get());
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
    kernels::rmsNorm(x.get() + (count - 1) * hidden, finalNorm_.data(), 1, hidden, eps, last.data());
    if (head_) {
        head_->apply(last.data(), 1, logits);
    } else {
        kernels::matmul(embedding_, last.data(), 1, logits);
    }
}

}  // namespace haldimere::runtime
