// A sentence-embedding model folder in the common sentence-transformers layout, loaded and run:
// config.json (a BERT encoder), model.safetensors, tokenizer.json (WordPiece), the pooling of
// 1_Pooling/config.json (the mean of the tokens' states or the first token's), and the
// normalisation to unit length when modules.json lists it. Inputs are cut at the model's maximum
// length (sentence_bert_config.json's max_seq_length when present, at most the encoder's
// positions), keeping the closing special token.
#pragma once

#include "ModelRuntime/io/EncoderConfig.h"
#include "ModelRuntime/io/WeightFiles.h"
#include "ModelRuntime/model/BertEncoder.h"
#include "ModelRuntime/tokenizer/Tokenizer.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace haldimere::runtime {

class SentenceEncoder {
  public:
    enum class Pooling { mean, firstToken };
    enum class Normalization { none, unitLength };

    // Throws LoadError (or TokenizerError for the tokenizer's files) with a sentence naming the
    // problem: an unknown model type, a missing or damaged file, pooling or a module this
    // runtime does not run.
    static std::unique_ptr<SentenceEncoder> load(const std::filesystem::path& folder);

    SentenceEncoder(const SentenceEncoder&) = delete;
    SentenceEncoder& operator=(const SentenceEncoder&) = delete;

    const EncoderConfig& config() const { return encoder_.config(); }
    int dimension() const { return config().hiddenSize; }
    int maxLength() const { return maxLength_; }
    Pooling pooling() const { return pooling_; }
    Normalization normalization() const { return normalization_; }

    // The ids the encoder sees for a text: with the special tokens, cut at maxLength().
    std::vector<int> tokenize(const std::string& text) const;
    // The text's vector; none when the text has no tokens at all (empty, or only white space
    // and characters the normaliser drops).
    std::optional<std::vector<double>> embed(const std::string& text) const;
    // The vector of ids as given (at most the encoder's positions; throws std::out_of_range).
    std::vector<double> embedIds(const std::vector<int>& ids) const;

  private:
    SentenceEncoder(WeightFiles weights, const EncoderConfig& config,
                    std::unique_ptr<Tokenizer> tokenizer);

    WeightFiles weights_; // the encoder's matrices view these mappings: declared first
    BertEncoder encoder_;
    std::unique_ptr<Tokenizer> tokenizer_;
    Pooling pooling_ = Pooling::mean;
    Normalization normalization_ = Normalization::none;
    int maxLength_ = 0;
    size_t specialTokenCount_ = 0; // what the post-processor adds around every text
};

} // namespace haldimere::runtime
