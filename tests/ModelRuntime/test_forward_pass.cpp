// The forward pass of every family and storage form against a float64 torch reference over the
// same weights, on every kernel path this CPU supports: the logits of the last prompt token, and
// 32 greedy tokens.
#include "KernelPaths.h"
#include "TestFiles.h"
#include "TinyModels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

using namespace haldimere::runtime;
using namespace haldimere::runtime::testing;

namespace {

double maxDifference(const std::vector<float>& actual, const nlohmann::json& expected) {
    double worst = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        worst = std::max(worst, std::fabs(actual[i] - expected[i].get<double>()));
    }
    return worst;
}

// fn(name, model, reference) for every tiny model on every kernel path this CPU supports.
template <typename Fn> void onEveryTinyModelAndPath(const Fn& fn) {
    PathGuard guard;
    for (const std::string& name : tinyModelNames()) {
        SCOPED_TRACE(name);
        auto folder = tinyModels() / name;
        auto model = LanguageModel::load(folder, IdOnlyTokenizerLoader());
        const nlohmann::json reference = readReference(folder);
        for (auto path : supportedPaths()) {
            SCOPED_TRACE(kernels::pathName(path));
            kernels::forcePath(path);
            fn(name, *model, reference);
        }
    }
}

} // namespace

TEST(ForwardPass, LastTokenLogitsMatchTheTorchReference) {
    // Tolerances are relative to the largest logit of the model (between 2.6 and 20 here).
    // Against the reference whose keys and values are rounded to half precision as the cache
    // stores them, only float32 arithmetic differs (and the odd value rounding to the
    // neighbouring half): at most 6e-5 here. Models with 4-bit layers add the SIMD decode's
    // 16-bit rounding of its input, which short prompts go through token by token: up to 3.3e-4.
    // Against the exact reference the cache's rounding adds its part.
    constexpr double sameCacheTolerance = 2e-4;
    constexpr double sameCacheTolerance4Bit = 5e-4;
    constexpr double exactTolerance = 1e-3;
    onEveryTinyModelAndPath([&](const std::string& name, const LanguageModel& model,
                                const nlohmann::json& reference) {
        std::vector<float> logits =
            model.promptLogits(reference["prompt_ids"].get<std::vector<int>>());
        ASSERT_EQ(logits.size(), reference["logits"].size());
        double scale = 0;
        for (const auto& value : reference["logits"])
            scale = std::max(scale, std::fabs(value.get<double>()));
        const bool fourBitLayers = name.find("-q") != std::string::npos; // q8 models have one too
        EXPECT_LE(maxDifference(logits, reference["logits_half_cache"]),
                  (fourBitLayers ? sameCacheTolerance4Bit : sameCacheTolerance) * scale);
        EXPECT_LE(maxDifference(logits, reference["logits"]), exactTolerance * scale);
    });
}

TEST(ForwardPass, GreedyGenerationMatchesTheTorchReference) {
    GenerateParameters greedy;
    greedy.maxTokens = 32;
    onEveryTinyModelAndPath(
        [&](const std::string&, const LanguageModel& model, const nlohmann::json& reference) {
            EXPECT_EQ(model.generate(reference["prompt_ids"].get<std::vector<int>>(), greedy, {}),
                      reference["greedy_ids"].get<std::vector<int>>());
        });
}

TEST(ForwardPass, StoriesModelReproducesItsReferenceOnEveryPath) {
    auto model = LanguageModel::load(storiesModelFolder(), IdOnlyTokenizerLoader());
    std::ifstream stream(storiesExpectedFile());
    const nlohmann::json expected = nlohmann::json::parse(stream);
    PathGuard guard;
    for (auto path : supportedPaths()) {
        SCOPED_TRACE(kernels::pathName(path));
        kernels::forcePath(path);
        for (const auto& reference : expected["cases"]) {
            SCOPED_TRACE(reference["prompt"].get<std::string>());
            auto greedyIds = reference["greedy_ids"].get<std::vector<int>>();
            GenerateParameters greedy;
            greedy.maxTokens = static_cast<int>(greedyIds.size());
            EXPECT_EQ(model->generate(reference["prompt_ids"].get<std::vector<int>>(), greedy, {}),
                      greedyIds);
        }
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
        for (size_t i = 0; i < whole.size(); ++i)
            ASSERT_NEAR(stepped[i], whole[i], 1e-4f) << i;
    }
}
