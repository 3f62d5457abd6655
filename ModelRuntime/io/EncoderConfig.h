// A sentence-embedding model folder's config.json (model_type "bert"), read into the numbers the
// encoder needs and checked, so that absurd or missing values fail the load with a sentence.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

namespace haldimere::runtime {

struct EncoderConfig {
    int hiddenSize = 0;
    int intermediateSize = 0;
    int layerCount = 0;
    int headCount = 0;
    int headDim = 0;
    int vocabSize = 0;
    int maxPositions = 0;  // max_position_embeddings: the longest input the encoder takes
    int typeVocabSize = 0; // token types; every input here is of type 0
    double layerNormEps = 1e-12;

    // Throws LoadError: "Unsupported model type: " + type for anything but BERT, otherwise a
    // sentence naming the missing or absurd field (an activation other than GELU, positions
    // other than absolute).
    static EncoderConfig parse(const nlohmann::json& config);
    static EncoderConfig load(const std::filesystem::path& folder);
};

} // namespace haldimere::runtime
