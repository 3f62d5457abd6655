// The BERT encoder of sentence-embedding models: word, absolute position and token-type
// embeddings summed and normalised, then post-norm blocks (attention in which every position
// sees every other, then a GELU MLP, each added to its input before a layer norm). It gives the
// last hidden state of every token; pooling is the caller's.
#pragma once

#include "ModelRuntime/io/EncoderConfig.h"
#include "ModelRuntime/io/WeightFiles.h"
#include "ModelRuntime/model/Linear.h"

#include <vector>

namespace haldimere::runtime {

class BertEncoder {
  public:
    // Binds the weights (named "embeddings.*" and "encoder.layer.*", with or without a leading
    // "bert."); the matrices view `files`, which must outlive the encoder. Throws LoadError for
    // a missing tensor or one whose shape or type disagrees with the config.
    static BertEncoder load(const EncoderConfig& config, const WeightFiles& files);

    const EncoderConfig& config() const { return config_; }

    // hidden[count][hiddenSize] = the last hidden state of each of the tokens, all of token type
    // 0 at positions 0..count-1. Throws std::out_of_range for a token id outside the vocabulary
    // or more tokens than the model has positions.
    void forward(const int* tokens, int64_t count, float* hidden) const;

  private:
    struct Norm {
        std::vector<float> weight, bias;
    };
    struct Layer {
        Linear query, key, value, attentionOutput;
        Norm attentionNorm;
        Linear intermediate, output;
        Norm outputNorm;
    };

    explicit BertEncoder(const EncoderConfig& config) : config_(config) {}

    EncoderConfig config_;
    kernels::PackedMatrix wordEmbeddings_, positionEmbeddings_;
    std::vector<float> tokenType_; // the embedding of token type 0
    Norm embeddingNorm_;
    std::vector<Layer> layers_;
};

} // namespace haldimere::runtime
