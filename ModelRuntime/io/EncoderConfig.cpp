// Parses an encoder's config.json. Every size is bounded so that a hostile or broken file
// cannot ask for absurd allocations.
#include "ModelRuntime/io/EncoderConfig.h"

#include "ModelRuntime/io/LoadError.h"
#include "ModelRuntime/io/ModelConfig.h"

#include <cmath>
#include <string>

namespace haldimere::runtime {
namespace {

using nlohmann::json;

// Always throws; [[noreturn]] lets callers continue as if the check passed, with no return after
// the call.
[[noreturn]] void fail(const std::string& problem) {
    throw LoadError("The model's config.json " + problem + ".");
}

// A missing or null key gives the fallback when one is given and fails otherwise. A float such as
// 768.0 is not an integer in the JSON parser and fails. The bounds are inclusive, and every upper
// bound used here fits in int, so the cast is exact.
int whole(const json& config, const char* key, int64_t low, int64_t high,
          std::optional<int> fallback = std::nullopt) {
    const auto found = config.find(key);
    if (found == config.end() || found->is_null()) {
        if (fallback) return *fallback;
        fail(std::string("has no ") + key);
    }
    if (!found->is_number_integer())
        fail(std::string("has a ") + key + " that is not a whole number");
    const auto value = found->get<int64_t>();
    if (value < low || value > high)
        fail(std::string("has an out-of-range ") + key + " (" + std::to_string(value) + ")");
    return static_cast<int>(value);
}

// A missing or null key gives the fallback; a value of any other type than a string fails the
// load.
std::string text(const json& config, const char* key, const std::string& fallback) {
    const auto found = config.find(key);
    if (found == config.end() || found->is_null()) return fallback;
    if (!found->is_string()) fail(std::string("has a ") + key + " that is not text");
    return found->get<std::string>();
}

} // namespace

EncoderConfig EncoderConfig::parse(const json& config) {
    if (!config.is_object()) fail("is not an object");
    const std::string type = text(config, "model_type", "");
    // A missing model_type reads as "", so the message ends with an empty type.
    if (type != "bert") throw LoadError("Unsupported model type: " + type);
    const std::string activation = text(config, "hidden_act", "gelu");
    // An absent hidden_act means GELU; any other named activation fails.
    if (activation != "gelu") fail("names the activation " + activation + ", which is not GELU");
    const std::string positions = text(config, "position_embedding_type", "absolute");
    if (positions != "absolute") fail("names position embeddings that are not absolute");

    EncoderConfig result;
    result.hiddenSize = whole(config, "hidden_size", 1, 65536);
    result.intermediateSize = whole(config, "intermediate_size", 1, 262144);
    result.layerCount = whole(config, "num_hidden_layers", 1, 512);
    result.headCount = whole(config, "num_attention_heads", 1, 1024);
    result.vocabSize = whole(config, "vocab_size", 1, 4'000'000);
    result.maxPositions = whole(config, "max_position_embeddings", 1, 1 << 20);
    // Only type_vocab_size has a fallback: 2 when absent.
    result.typeVocabSize = whole(config, "type_vocab_size", 1, 1024, 2);
    // For example 768 with 12 heads gives headDim 64, while 768 with 10 heads fails.
    if (result.hiddenSize % result.headCount != 0)
        fail("has a hidden_size that its attention heads do not divide");
    result.headDim = result.hiddenSize / result.headCount;
    const auto eps = config.find("layer_norm_eps");
    if (eps != config.end() && !eps->is_null()) {
        // Integers are accepted as well as floats; zero passes, while negative, infinite and NaN
        // values fail. An absent or null key keeps the default 1e-12.
        if (!eps->is_number() || !std::isfinite(eps->get<double>()) || eps->get<double>() < 0)
            fail("has an out-of-range layer_norm_eps");
        result.layerNormEps = eps->get<double>();
    }
    return result;
}

EncoderConfig EncoderConfig::load(const std::filesystem::path& folder) {
    // Reads config.json through readJsonFile, which bounds the file's size and nesting before
    // parse checks the fields.
    return parse(readJsonFile(folder / "config.json"));
}

} // namespace haldimere::runtime
