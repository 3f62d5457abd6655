// The smoothed rate and the time-left wording of the progress line.
#include "HaldimereModels/engine/RateEstimate.h"

#include <gtest/gtest.h>

namespace haldimere::downloader {
namespace {

using namespace std::chrono_literals;

TEST(RateEstimateTest, SamplesAtLeastASecondApartAreBlendedSevenToThree) {
    RateEstimate estimate;
    const auto t0 = RateEstimate::Clock::time_point{};
    estimate.progressed(1000, t0);
    EXPECT_EQ(estimate.rate(), 0); // the first report only records a sample
    estimate.progressed(5000, t0 + 500ms);
    EXPECT_EQ(estimate.rate(), 0); // too close to the sample
    EXPECT_EQ(estimate.lastSample()->bytes, 1000);
    estimate.progressed(3000, t0 + 1s);
    EXPECT_DOUBLE_EQ(estimate.rate(), 2000); // the first estimate is taken whole
    estimate.progressed(7000, t0 + 3s);
    EXPECT_DOUBLE_EQ(estimate.rate(), 0.7 * 2000 + 0.3 * 2000);
    estimate.progressed(17000, t0 + 4s);
    EXPECT_DOUBLE_EQ(estimate.rate(), 0.7 * 2000 + 0.3 * 10000);
    // A retried file counts again from its base: the instant rate is negative and blended in.
    estimate.progressed(1000, t0 + 6s);
    EXPECT_DOUBLE_EQ(estimate.rate(), 0.7 * 4400 + 0.3 * -8000);
    EXPECT_EQ(estimate.lastSample()->bytes, 1000);
    estimate.reset();
    EXPECT_EQ(estimate.rate(), 0);
    EXPECT_FALSE(estimate.lastSample());
}

TEST(RateEstimateTest, TimeLeftWording) {
    struct Case {
        std::int64_t total;
        std::int64_t received;
        double rate;
        std::string text;
    };
    const std::vector<Case> cases = {
        {1000, 0, 0, ""},
        {1000, 0, -5, ""},
        {1000, 1000, 10, ""},
        {1000, 1200, 10, ""},
        {890, 0, 10, "less than 2 minutes left"},
        {900, 0, 10, "about 2 minutes left"},
        {1500, 0, 10, "about 3 minutes left"}, // 2.5 minutes: halves away from zero
        {35990, 0, 10, "about 60 minutes left"},
        {36000, 0, 10, "about 1.0 hours left"},
        {90000, 0, 10, "about 2.5 hours left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(timeLeftText(c.total, c.received, c.rate), c.text)
            << c.total << " " << c.received << " " << c.rate;
}

} // namespace
} // namespace haldimere::downloader
