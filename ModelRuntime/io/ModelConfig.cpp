// Parses config.json. Only the model families the forward pass implements are accepted; every
// size is bounded so that a hostile or broken file cannot ask for absurd allocations.
#include "ModelRuntime/io/ModelConfig.h"

#include "ModelRuntime/io/LoadError.h"
#include "ModelRuntime/io/ModelFile.h"

#include <cmath>

namespace haldimere::runtime {
namespace {

using nlohmann::json;

// Always throws; every message starts with "The model's config.json" and ends with a full stop.
[[noreturn]] void fail(const std::string& problem) {
    throw LoadError("The model's config.json " + problem + ".");
}

// A missing, null or non-integer value fails. The bounds are inclusive, and the value is reported
// in the message when it is out of range.
int requireInt(const json& config, const char* key, int64_t low, int64_t high) {
    auto found = config.find(key);
    if (found == config.end() || found->is_null()) fail(std::string("has no ") + key);
    if (!found->is_number_integer())
        fail(std::string("has a ") + key + " that is not a whole number");
    int64_t value = found->get<int64_t>();
    if (value < low || value > high) {
        fail(std::string("has an out-of-range ") + key + " (" + std::to_string(value) + ")");
    }
    return static_cast<int>(value);
}

// The fallback is returned unchecked; only a value actually present is held to [low, high].
int optionalInt(const json& config, const char* key, int fallback, int64_t low, int64_t high) {
    auto found = config.find(key);
    if (found == config.end() || found->is_null()) return fallback;
    return requireInt(config, key, low, high);
}

// A present value must be a finite number strictly above zero. The fallback is returned without
// that check.
double optionalPositive(const json& config, const char* key, double fallback) {
    auto found = config.find(key);
    if (found == config.end() || found->is_null()) return fallback;
    if (!found->is_number()) fail(std::string("has a ") + key + " that is not a number");
    double value = found->get<double>();
    if (!std::isfinite(value) || value <= 0) fail(std::string("has an out-of-range ") + key);
    return value;
}

// Used only on rope_scaling entries, hence the message. Since the key is present, the fallback 0
// is never returned.
double requirePositive(const json& config, const char* key) {
    auto found = config.find(key);
    if (found == config.end() || found->is_null()) fail(std::string("has no rope_scaling ") + key);
    return optionalPositive(config, key, 0);
}

// Absent or null reads as false; a value of any other type than a boolean fails.
bool optionalBool(const json& config, const char* key) {
    auto found = config.find(key);
    if (found == config.end() || found->is_null()) return false;
    if (!found->is_boolean()) fail(std::string("has a ") + key + " that is not true or false");
    return found->get<bool>();
}

// An absent or null rope_scaling keeps Kind::none with factor 1.
RopeScaling parseRopeScaling(const json& config) {
    RopeScaling scaling;
    auto found = config.find("rope_scaling");
    if (found == config.end() || found->is_null()) return scaling;
    if (!found->is_object()) fail("has a rope_scaling that is not an object");
    const json& entry = *found;
    std::string type;
    // "rope_type" is preferred over "type"; a value that is not a string is skipped, not rejected.
    for (const char* key : {"rope_type", "type"}) {
        auto named = entry.find(key);
        if (named != entry.end() && named->is_string()) {
            type = named->get<std::string>();
            break;
        }
    }
    // With neither key present, type stays "" and falls through to the "not supported" error.
    if (type == "default") return scaling;
    if (type == "linear") {
        scaling.kind = RopeScaling::Kind::linear;
        scaling.factor = requirePositive(entry, "factor");
        return scaling;
    }
    if (type == "llama3") {
        scaling.kind = RopeScaling::Kind::llama3;
        scaling.factor = requirePositive(entry, "factor");
        scaling.lowFreqFactor = requirePositive(entry, "low_freq_factor");
        scaling.highFreqFactor = requirePositive(entry, "high_freq_factor");
        scaling.originalMaxPositions = requirePositive(entry, "original_max_position_embeddings");
        // The defaults satisfy this (1 below 4), but both values come from the file, so e.g. 4 and
        // 4 fails.
        if (scaling.highFreqFactor <= scaling.lowFreqFactor) {
            fail("has a llama3 rope_scaling whose high_freq_factor is not above its "
                 "low_freq_factor");
        }
        return scaling;
    }
    throw LoadError("The model's rope scaling \"" + type + "\" is not supported.");
}

Quantization parseQuantization(const json& entry, const std::string& where) {
    auto mode = entry.find("mode");
    // A missing mode is accepted as affine; any other value, including a non-string, fails.
    if (mode != entry.end() && !(mode->is_string() && mode->get<std::string>() == "affine")) {
        throw LoadError("The model's quantisation mode " +
                        (mode->is_string() ? mode->get<std::string>() : mode->dump()) +
                        " is not supported; only 4- and 8-bit affine quantisation runs.");
    }
    Quantization quantization;
    auto bits = entry.find("bits");
    auto groupSize = entry.find("group_size");
    // Both bits and group_size must be present as integers; where names the model or the override
    // key in the message.
    if (bits == entry.end() || !bits->is_number_integer())
        fail("has no quantisation bits for " + where);
    if (groupSize == entry.end() || !groupSize->is_number_integer()) {
        fail("has no quantisation group_size for " + where);
    }
    int64_t bitCount = bits->get<int64_t>();
    // Only 4 and 8 pass, e.g. 3 or 16 fails with a sentence naming the bit count.
    if (bitCount != 4 && bitCount != 8) {
        throw LoadError("The model uses " + std::to_string(bitCount) +
                        "-bit quantisation, which is not supported; only 4- and 8-bit models run.");
    }
    int64_t group = groupSize->get<int64_t>();
    // Only 32, 64 and 128 pass.
    if (group != 32 && group != 64 && group != 128) {
        throw LoadError("The model's quantisation group size " + std::to_string(group) +
                        " is not supported; 32, 64 and 128 are.");
    }
    quantization.bits = static_cast<int>(bitCount);
    quantization.groupSize = static_cast<int>(group);
    return quantization;
}

void parseQuantizationEntry(const json& config, ModelConfig& result) {
    const json* entry = nullptr;
    auto found = config.find("quantization");
    // "quantization" is used when present; "quantization_config" is consulted only when it is
    // missing or null.
    if (found == config.end() || found->is_null()) found = config.find("quantization_config");
    if (found == config.end() || found->is_null()) return;
    entry = &*found;
    if (!entry->is_object()) fail("has a quantization entry that is not an object");
    // The mere presence of quant_method fails the load, whatever its value.
    if (auto method = entry->find("quant_method"); method != entry->end()) {
        throw LoadError("The model's quantisation method " +
                        (method->is_string() ? method->get<std::string>() : method->dump()) +
                        " is not supported; only 4- and 8-bit affine quantisation runs.");
    }
    // The global bits and group size are required, so an entry holding only per-layer objects
    // still fails here.
    result.quantization = parseQuantization(*entry, "the model");
    // Extra object-valued keys name single layers that use their own bits or group size.
    for (const auto& [key, value] : entry->items()) {
        // Scalar keys such as bits are skipped; each object-valued key becomes an override under
        // its own name, parsed with the same rules.
        if (value.is_object()) result.quantizationOverrides[key] = parseQuantization(value, key);
    }
}

} // namespace

ModelConfig ModelConfig::parse(const json& config) {
    if (!config.is_object()) fail("is not a JSON object");
    auto type = config.find("model_type");
    if (type == config.end() || !type->is_string()) fail("has no model_type");
    ModelConfig result;
    result.modelType = type->get<std::string>();
    // Only these four model_type strings are accepted; anything else throws the "Unsupported model
    // type" sentence.
    if (result.modelType == "llama") {
        result.architecture = Architecture::llama;
    } else if (result.modelType == "mistral") {
        result.architecture = Architecture::mistral;
    } else if (result.modelType == "qwen2") {
        result.architecture = Architecture::qwen2;
    } else if (result.modelType == "qwen3") {
        result.architecture = Architecture::qwen3;
    } else {
        throw LoadError("Unsupported model type: " + result.modelType);
    }

    result.hiddenSize = requireInt(config, "hidden_size", 1, 1 << 16);
    result.intermediateSize = requireInt(config, "intermediate_size", 1, 1 << 18);
    result.layerCount = requireInt(config, "num_hidden_layers", 1, 1024);
    result.headCount = requireInt(config, "num_attention_heads", 1, 1024);
    result.kvHeadCount =
        optionalInt(config, "num_key_value_heads", result.headCount, 1, result.headCount);
    if (result.headCount % result.kvHeadCount != 0) {
        fail("has num_attention_heads that is not a multiple of num_key_value_heads");
    }
    // Divisibility is needed only when head_dim is absent, since the default below divides
    // hiddenSize by headCount: 4096 / 32 gives 128.
    if (result.hiddenSize % result.headCount != 0 && config.find("head_dim") == config.end()) {
        fail("has a hidden_size that does not split into num_attention_heads heads");
    }
    result.headDim = optionalInt(config, "head_dim", result.hiddenSize / result.headCount, 2, 1024);
    // head_dim must be even, within [2, 1024].
    if (result.headDim % 2 != 0) fail("has an odd head_dim");
    result.vocabSize = requireInt(config, "vocab_size", 1, 1 << 24);
    result.rmsNormEps = optionalPositive(config, "rms_norm_eps", 1e-6);
    // Together with optionalPositive this keeps rms_norm_eps in (0, 1).
    if (result.rmsNormEps >= 1) fail("has an out-of-range rms_norm_eps");
    result.ropeTheta = optionalPositive(config, "rope_theta", 10000.0);
    result.ropeScaling = parseRopeScaling(config);
    result.attentionBias = optionalBool(config, "attention_bias");
    // qwen3 never has MLP bias, whatever mlp_bias says; the other families read the key.
    result.mlpBias = result.architecture != Architecture::qwen3 && optionalBool(config, "mlp_bias");
    // These two are set by family alone, not read from the file.
    result.qkvBias = result.architecture == Architecture::qwen2;
    result.qkNorm = result.architecture == Architecture::qwen3;
    parseQuantizationEntry(config, result);
    return result;
}

ModelConfig ModelConfig::load(const std::filesystem::path& folder) {
    return parse(readJsonFile(folder / "config.json"));
}

Quantization ModelConfig::quantizationFor(const std::string& modulePath) const {
    // A per-layer override wins over the global entry, and is looked up by the exact module path.
    auto found = quantizationOverrides.find(modulePath);
    if (found != quantizationOverrides.end()) return found->second;
    if (!quantization) {
        throw LoadError("The layer " + modulePath +
                        " is quantised, but the model's config.json has no quantization entry.");
    }
    return *quantization;
}

json readJsonFile(const std::filesystem::path& path) {
    // The file name alone, not the full path, appears in any error.
    return parseModelJson(readModelFile(path), path.filename().string());
}

std::vector<int> parseTokenIds(const json& object, const char* key, const std::string& fileName) {
    std::vector<int> ids;
    // A non-object, a missing key or null all give an empty list, as does an empty array.
    if (!object.is_object()) return ids;
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return ids;
    auto take = [&](const json& value) {
        // Each id must be an integer in [0, INT32_MAX]; one bad element fails the whole entry,
        // naming the file and the key.
        if (!value.is_number_integer() || value.get<int64_t>() < 0 ||
            value.get<int64_t>() > INT32_MAX) {
            throw LoadError("The model's " + fileName + " has an invalid " + key + ".");
        }
        ids.push_back(value.get<int>());
    };
    if (found->is_array()) {
        for (const auto& value : *found)
            take(value);
    } else {
        take(*found);
    }
    return ids;
}

} // namespace haldimere::runtime
