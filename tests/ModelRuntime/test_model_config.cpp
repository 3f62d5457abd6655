// Reading config.json: the supported families, their optional fields, and files that must fail.
#include "ModelRuntime/io/LoadError.h"
#include "ModelRuntime/io/ModelConfig.h"

#include <gtest/gtest.h>

using namespace haldimere::runtime;
using nlohmann::json;

namespace {

// A config that passes every check. With 4 heads, the derived head size is 64 / 4 = 16. The 2
// key-value heads split the 4 heads into groups of two. Each case below changes one or two keys of
// a copy.
json base(const char* type) {
    return {{"model_type", type},     {"hidden_size", 64},        {"intermediate_size", 128},
            {"num_hidden_layers", 2}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
            {"vocab_size", 300}};
}

// Returns the LoadError's sentence, or "accepted" when parsing succeeds. A config that is wrongly
// accepted then fails the substring check as text without the expected message. Any exception
// other than LoadError leaves the function and fails the test.
std::string failure(const json& config) {
    try {
        ModelConfig::parse(config);
    } catch (const LoadError& error) {
        return error.what();
    }
    return "accepted";
}

} // namespace

TEST(ModelConfig, ReadsEachFamilyWithItsDefaults) {
    struct Case {
        const char* type;
        Architecture architecture;
        bool qkvBias;
        bool qkNorm;
    };
    // Only the two qwen families turn a flag on without any key asking for it: qwen2 gets biased
    // q/k/v projections and qwen3 gets q/k normalisation.
    for (const Case& c : {Case{"llama", Architecture::llama, false, false},
                          Case{"mistral", Architecture::mistral, false, false},
                          Case{"qwen2", Architecture::qwen2, true, false},
                          Case{"qwen3", Architecture::qwen3, false, true}}) {
        SCOPED_TRACE(c.type);
        ModelConfig config = ModelConfig::parse(base(c.type));
        EXPECT_EQ(config.architecture, c.architecture);
        EXPECT_EQ(config.qkvBias, c.qkvBias);
        EXPECT_EQ(config.qkNorm, c.qkNorm);
        // The base config has no head_dim key, so the head size comes from hidden_size /
        // num_attention_heads = 64 / 4 = 16.
        EXPECT_EQ(config.headDim, 16);
        EXPECT_EQ(config.kvHeadCount, 2);
        // When the rope_scaling and quantization keys are absent, there is no scaling and no
        // quantisation.
        EXPECT_EQ(config.ropeScaling.kind, RopeScaling::Kind::none);
        EXPECT_FALSE(config.quantization.has_value());
    }
}

TEST(ModelConfig, ReadsHeadDimRopeScalingAndQuantisation) {
    json config = base("qwen3");
    // An explicit head_dim takes the place of the derived 64 / 4 = 16. It is accepted here even
    // though 24 does not divide 64.
    config["head_dim"] = 24;
    config["rope_scaling"] = {{"rope_type", "llama3"},
                              {"factor", 32.0},
                              {"low_freq_factor", 1.0},
                              {"high_freq_factor", 4.0},
                              {"original_max_position_embeddings", 8192}};
    // Keys other than group_size and bits name single tensors that override the top-level values.
    // Here only layer 1's down projection uses 8 bits in groups of 32.
    config["quantization"] = {{"group_size", 64},
                              {"bits", 4},
                              {"model.layers.1.mlp.down_proj", {{"group_size", 32}, {"bits", 8}}}};
    ModelConfig parsed = ModelConfig::parse(config);
    EXPECT_EQ(parsed.headDim, 24);
    EXPECT_EQ(parsed.ropeScaling.kind, RopeScaling::Kind::llama3);
    EXPECT_EQ(parsed.ropeScaling.factor, 32.0);
    // Layer 0's down projection has no entry of its own, so it falls back to the top-level 4 bits.
    EXPECT_EQ(parsed.quantizationFor("model.layers.0.mlp.down_proj").bits, 4);
    EXPECT_EQ(parsed.quantizationFor("model.layers.1.mlp.down_proj").bits, 8);
    EXPECT_EQ(parsed.quantizationFor("model.layers.1.mlp.down_proj").groupSize, 32);

    json linear = base("llama");
    // The scaling kind is read from the key "type" as well as from "rope_type".
    linear["rope_scaling"] = {{"type", "linear"}, {"factor", 2.0}};
    EXPECT_EQ(ModelConfig::parse(linear).ropeScaling.kind, RopeScaling::Kind::linear);
}

TEST(ModelConfig, RefusesUnsupportedAndAbsurdConfigs) {
    struct Case {
        const char* what;
        json config;
        const char* message;
    };
    // Returns a changed copy of config. A null value removes the key instead of storing null,
    // which is how the "no ..." cases drop a required field.
    auto with = [](json config, const char* key, json value) {
        if (value.is_null())
            config.erase(key);
        else
            config[key] = value;
        return config;
    };
    const json llama = base("llama");
    // Each case breaks one rule. 8 key-value heads exceed 4 heads. 4 heads over 3 key-value heads
    // leaves 4 % 3 = 1. 64 split among 3 heads is not whole. 1 << 40 is far past any vocabulary. 6
    // bits are refused at the top level, and 3 bits are refused just the same inside a per-tensor
    // override.
    const Case cases[] = {
        {"unknown family", with(llama, "model_type", "gemma3"), "Unsupported model type: gemma3"},
        {"no family", with(llama, "model_type", nullptr), "has no model_type"},
        {"not an object", json::array({1}), "not a JSON object"},
        {"missing hidden size", with(llama, "hidden_size", nullptr), "has no hidden_size"},
        {"text hidden size", with(llama, "hidden_size", "64"), "not a whole number"},
        {"zero layers", with(llama, "num_hidden_layers", 0), "out-of-range num_hidden_layers"},
        {"absurd vocabulary", with(llama, "vocab_size", 1LL << 40), "out-of-range vocab_size"},
        {"more kv heads than heads", with(llama, "num_key_value_heads", 8),
         "out-of-range num_key_value_heads"},
        {"heads not grouped", with(with(llama, "num_attention_heads", 4), "num_key_value_heads", 3),
         "not a multiple"},
        {"hidden not split by heads",
         with(with(llama, "num_attention_heads", 3), "num_key_value_heads", 1), "does not split"},
        {"odd head dim", with(llama, "head_dim", 15), "odd head_dim"},
        {"negative eps", with(llama, "rms_norm_eps", -1.0), "out-of-range rms_norm_eps"},
        {"zero theta", with(llama, "rope_theta", 0), "out-of-range rope_theta"},
        {"yarn scaling", with(llama, "rope_scaling", {{"rope_type", "yarn"}, {"factor", 4.0}}),
         "rope scaling \"yarn\" is not supported"},
        {"llama3 scaling without factors",
         with(llama, "rope_scaling", {{"rope_type", "llama3"}, {"factor", 8.0}}),
         "low_freq_factor"},
        {"6-bit", with(llama, "quantization", {{"group_size", 64}, {"bits", 6}}),
         "6-bit quantisation"},
        {"3-bit override",
         with(llama, "quantization",
              {{"group_size", 64},
               {"bits", 4},
               {"model.layers.0.mlp.up_proj", {{"group_size", 64}, {"bits", 3}}}}),
         "3-bit quantisation"},
        {"mxfp4", with(llama, "quantization", {{"group_size", 32}, {"bits", 4}, {"mode", "mxfp4"}}),
         "mode mxfp4 is not supported"},
        {"odd group", with(llama, "quantization", {{"group_size", 48}, {"bits", 4}}),
         "group size 48"},
        {"other method",
         with(llama, "quantization_config", {{"quant_method", "gptq"}, {"bits", 4}}),
         "method gptq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // failure() runs a second time only to print the actual sentence when the check fails.
        EXPECT_NE(failure(c.config).find(c.message), std::string::npos) << failure(c.config);
    }
    // Unlike the substring checks above, this check asks for the whole sentence exactly.
    EXPECT_EQ(failure(with(llama, "model_type", "phi3")), "Unsupported model type: phi3");
}
