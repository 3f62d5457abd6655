// The forward pass of every family and storage form against a float64 torch reference over the
// same weights: the logits of the last prompt token, and 32 greedy tokens.
#include "TinyModels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace haldimere::runtime;
using namespace haldimere::runtime::testing;

namespace {

float maxDifference(const std::vector<float>& actual, const nlohmann::json& expected) {
    float worst = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        worst = std::max(worst, std::fabs(actual[i] - expected[i].get<float>()));
    }
    return worst;
}

}  // namespace

TEST(ForwardPass, LastTokenLogitsMatchTheTorchReference) {
    // Against the reference with keys and values rounded to half precision as the cache stores
    // them, only float32 arithmetic differs; against the exact reference the half-precision
    // cache adds its rounding.
    constexpr float sameCacheTolerance = 2e-4f;
    constexpr float exactTolerance = 1e-2f;
    for (const std::string& name : tinyModelNames()) {
        SCOPED_TRACE(name);
        auto folder = tinyModels() / name;
        auto model = LanguageModel::load(folder, IdOnlyTokenizerLoader());
        nlohmann::json reference = readReference(folder);
        std::vector<float> logits = model->promptLogits(reference["prompt_ids"].get<std::vector<int>>());
        ASSERT_EQ(logits.size(), reference["logits"].size());
        EXPECT_LE(maxDifference(logits, reference["logits_half_cache"]), sameCacheTolerance);
        EXPECT_LE(maxDifference(logits, reference["logits"]), exactTolerance);
    }
}

TEST(ForwardPass, GreedyGenerationMatchesTheTorchReference) {
    for (const std::string& name : tinyModelNames()) {
        SCOPED_TRACE(name);
        auto folder = tinyModels() / name;
        auto model = LanguageModel::load(folder, IdOnlyTokenizerLoader());
        nlohmann::json reference = readReference(folder);
        GenerateParameters greedy;
        greedy.maxTokens = 32;
        std::vector<int> tokens = model->generate(reference["prompt_ids"].get<std::vector<int>>(), greedy, {});
        EXPECT_EQ(tokens, reference["greedy_ids"].get<std::vector<int>>());
    }
}

TEST(ForwardPass, PrefillStepSizeDoesNotChangeTheLogits) {
    // The llama model's prompt is longer than one step of 512 tokens.
    auto folder = tinyModels() / "llama-f32";
    auto model = LanguageModel::load(folder, IdOnlyTokenizerLoader());
    auto prompt = readReference(folder)["prompt_ids"].get<std::vector<int>>();
    ASSERT_GT(prompt.size(), 512u);
    std::vector<float> whole = model->promptLogits(prompt, static_cast<int>(prompt.size()));
    for (int step : {1, 7, 512}) {
        SCOPED_TRACE(step);
        std::vector<float> stepped = model->promptLogits(prompt, step);
        for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(stepped[i], whole[i], 1e-4f) << i;
    }
}
