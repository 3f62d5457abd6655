// Choosing the next token: greedy, temperature, top-p and the seed.
#include "ModelRuntime/sampling/Sampler.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <utility>

using namespace haldimere::runtime;

TEST(Sampler, PicksAsTheSettingsSay) {
    struct Case {
        const char* what;
        SamplingSettings settings;
        std::vector<float> logits;
        int expected;
    };
    const Case cases[] = {
        {"greedy takes the largest", {0.0f, 1.0f}, {0.5f, 3.0f, -1.0f, 2.9f}, 1},
        {"greedy breaks ties toward the lowest id", {0.0f, 1.0f}, {1.0f, 4.0f, 4.0f}, 1},
        {"low temperature all but certain", {0.1f, 1.0f}, {0.0f, 5.0f, 2.0f}, 1},
        {"top-p keeps only the nucleus", {1.0f, 0.5f}, {3.0f, 1.0f, 1.0f, 1.0f}, 0},
        {"a single token", {0.7f, 1.0f}, {-3.0f}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint64_t seed = 0; seed < 50; ++seed) {
            Sampler sampler(c.settings, seed);
            ASSERT_EQ(sampler.sample(c.logits), c.expected);
        }
    }
}

TEST(Sampler, DrawsInProportionAndRepeatsWithTheSameSeed) {
    // Logits ln 1, ln 3: the second token should come three times as often as the first.
    const std::vector<float> logits = {0.0f, 1.0986123f};
    Sampler sampler({1.0f, 1.0f}, 42);
    std::map<int, int> counts;
    std::vector<int> draws;
    for (int i = 0; i < 8000; ++i)
        draws.push_back(sampler.sample(logits));
    for (int id : draws)
        counts[id]++;
    EXPECT_NEAR(counts[1] / 8000.0, 0.75, 0.03);

    Sampler again({1.0f, 1.0f}, 42);
    for (int expected : draws)
        ASSERT_EQ(again.sample(logits), expected);
}

TEST(Sampler, DrawsTheRightIdsFromALargeVocabulary) {
    // Most of a real vocabulary lies far below the top: only the two near it can be drawn, in
    // proportion 1:3, and each keeps its own id.
    std::vector<float> logits(150000, -60.0f);
    logits[70001] = 0.0f;
    logits[149999] = 1.0986123f;
    Sampler sampler({1.0f, 1.0f}, 7);
    std::map<int, int> counts;
    for (int i = 0; i < 4000; ++i)
        counts[sampler.sample(logits)]++;
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_NEAR(counts[149999] / 4000.0, 0.75, 0.03);
    EXPECT_EQ(counts[70001] + counts[149999], 4000);
}

TEST(Sampler, GreedyOverALargeVocabularyTakesTheFirstLargest) {
    // The logits are read in parts on several threads: a tie between parts still goes to the
    // lowest id, and a part with no number in it changes nothing.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<std::pair<int, float>> set; // over 150,000 logits of -1
        int expected;
    };
    const Case cases[] = {
        {"a tie far apart", {{120000, 5.0f}, {20000, 5.0f}, {90000, 5.0f}}, 20000},
        {"the largest in the last part", {{149999, 2.0f}, {0, 1.0f}}, 149999},
        {"not-a-number passed over", {{3, nan}, {70000, nan}, {70001, 0.5f}}, 70001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> logits(150000, -1.0f);
        for (auto [id, value] : c.set)
            logits[static_cast<size_t>(id)] = value;
        Sampler sampler({0.0f, 1.0f}, 1);
        EXPECT_EQ(sampler.sample(logits), c.expected);
    }
    Sampler sampler({0.0f, 1.0f}, 1);
    EXPECT_EQ(sampler.sample(std::vector<float>(40000, nan)), 0);
}
