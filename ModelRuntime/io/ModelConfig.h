// A model folder's config.json, read into the numbers the forward pass needs and checked so
// that absurd or missing values fail the load with a sentence instead of a crash later.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace haldimere::runtime {

enum class Architecture { llama, mistral, qwen2, qwen3 };

struct RopeScaling {
    enum class Kind { none, linear, llama3 };
    Kind kind = Kind::none;
    double factor = 1.0;
    double lowFreqFactor = 1.0;
    double highFreqFactor = 4.0;
    double originalMaxPositions = 8192;
};

// Group-wise affine quantisation of one linear layer: w = scale * q + bias per group.
struct Quantization {
    int bits = 0;
    int groupSize = 0;
};

struct ModelConfig {
    std::string modelType;
    Architecture architecture = Architecture::llama;
    int hiddenSize = 0;
    int intermediateSize = 0;
    int layerCount = 0;
    int headCount = 0;
    int kvHeadCount = 0;
    int headDim = 0;
    int vocabSize = 0;
    double rmsNormEps = 1e-6;
    double ropeTheta = 10000.0;
    RopeScaling ropeScaling;
    bool attentionBias = false; // q, k, v and o projections (llama, mistral)
    bool mlpBias = false;       // gate, up and down projections (llama, mistral)
    bool qkvBias = false;       // q, k and v only (qwen2)
    bool qkNorm = false;        // per-head RMSNorm of q and k before the rotation (qwen3)
    std::optional<Quantization> quantization;                  // the global entry
    std::map<std::string, Quantization> quantizationOverrides; // by module path

    // Throws LoadError: "Unsupported model type: " + type for an architecture this runtime
    // does not run, otherwise a sentence naming the missing or absurd field.
    static ModelConfig parse(const nlohmann::json& config);
    static ModelConfig load(const std::filesystem::path& folder);

    // The quantisation of the layer at `modulePath` (e.g. "model.layers.3.mlp.down_proj"): its
    // override, else the global entry. Throws LoadError when there is none.
    Quantization quantizationFor(const std::string& modulePath) const;
};

// Reads a JSON file of a model folder (ModelFile.h: a regular file, bounded size and nesting);
// throws LoadError naming the file when it is missing, not such a file or not valid JSON.
nlohmann::json readJsonFile(const std::filesystem::path& path);

// The ids of an "eos_token_id" entry, a number or a list of numbers; absent gives none.
std::vector<int> parseTokenIds(const nlohmann::json& object, const char* key,
                               const std::string& fileName);

} // namespace haldimere::runtime
