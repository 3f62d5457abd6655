// The smoothed transfer rate and the time-left text of an install. Samples closer than one
// second only move the byte count, so the rate does not jump with every progress report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace haldimere::downloader {

class RateEstimate {
  public:
    using Clock = std::chrono::steady_clock;

    struct Sample {
        Clock::time_point t;
        std::int64_t bytes = 0;
    };

    // Takes a new total at `now`: the first report only records a sample; later ones at least
    // a second after the sample blend the instant rate in (0.7 old, 0.3 new).
    void progressed(std::int64_t total, Clock::time_point now);

    void reset();

    double rate() const { return rate_; }
    const std::optional<Sample>& lastSample() const { return lastSample_; }

  private:
    double rate_ = 0;
    std::optional<Sample> lastSample_;
};

// "less than 2 minutes left", "about 12 minutes left", "about 1.5 hours left", or the empty
// text without a rate or with nothing left of `total`.
std::string timeLeftText(std::int64_t total, std::int64_t received, double rate);

} // namespace haldimere::downloader
