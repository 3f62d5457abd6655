// The decoder-only transformer shared by the llama, mistral, qwen2 and qwen3 families: pre-norm
// blocks with RMSNorm, grouped-query attention with rotary positions, and a SwiGLU MLP. The
// families differ only in flags of ModelConfig (which biases exist, qwen3's q/k norms), so one
// forward pass serves them all.
#pragma once

#include "ModelRuntime/io/ModelConfig.h"
#include "ModelRuntime/io/WeightFiles.h"
#include "ModelRuntime/model/KVCache.h"
#include "ModelRuntime/model/Linear.h"
#include "ModelRuntime/model/Rope.h"

#include <optional>
#include <vector>

namespace haldimere::runtime {

class Transformer {
  public:
    // Binds the weights; the matrices view `files`, which must outlive the transformer. Throws
    // LoadError for a missing tensor or one whose shape or type disagrees with the config.
    static Transformer load(const ModelConfig& config, const WeightFiles& files);

    const ModelConfig& config() const { return config_; }
    KVCache newCache() const;

    // Runs `count` tokens at the positions after those already in `cache`, storing their keys
    // and values there. When `logits` is not null it receives the vocabulary logits of the last
    // of these tokens only. Throws std::out_of_range for a token id outside the vocabulary.
    void forward(const int* tokens, int64_t count, KVCache& cache, float* logits) const;

  private:
    struct Layer {
        std::vector<float> inputNorm;
        Linear query, key, value, output;
        std::vector<float> queryNorm, keyNorm; // qwen3 only
        std::vector<float> postAttentionNorm;
        Linear gate, up, down;
    };

    // The model's steps, described once: every layer, then (withLogits) the final norm and the
    // head. A pass runs them, at once on all a prompt's rows (prefill) or laid out as one decode
    // step on the pool (a single token).
    template <typename Pass> void steps(Pass& pass, bool withLogits) const;

    Transformer(const ModelConfig& config, kernels::PackedMatrix embedding,
                std::optional<Linear> head, std::vector<float> finalNorm);

    ModelConfig config_;
    Rope rope_;
    kernels::PackedMatrix embedding_;
    std::optional<Linear> head_; // none: tied to the embedding
    std::vector<float> finalNorm_;
    std::vector<Layer> layers_;
};

} // namespace haldimere::runtime
