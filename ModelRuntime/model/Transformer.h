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

#include <cstddef>
#include <memory>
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

    // The activations of a prompt's steps, kept from step to step of one generation: made anew
    // for each 512-token step, their tens of megabytes were faulted in again every time, page by
    // page, by the threads of the first product that wrote them.
    class Workspace {
      public:
        // Floats at least `floats` long, on large pages; what was there is not kept.
        float* reserve(size_t floats);

      private:
        std::unique_ptr<void, kernels::UnmapWords> memory_; // its deleter knows its size
    };

    // Runs `count` tokens at the positions after those already in `cache`, storing their keys
    // and values there. When `logits` is not null it receives the vocabulary logits of the last
    // of these tokens only. A prompt's steps pass one workspace (none: the step makes its own).
    // Throws std::out_of_range for a token id outside the vocabulary.
    void forward(const int* tokens, int64_t count, KVCache& cache, float* logits,
                 Workspace* workspace = nullptr) const;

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
