// Rate smoothing and time-left wording for the install progress line.
#include "HaldimereModels/engine/RateEstimate.h"

#include <cmath>
#include <cstdio>

namespace haldimere::downloader {

void RateEstimate::progressed(std::int64_t total, Clock::time_point now) {
    if (!lastSample_) {
        lastSample_ = Sample{now, total};
        return;
    }
    const double dt = std::chrono::duration<double>(now - lastSample_->t).count();
    if (dt < 1.0) return;
    // A retried file counts again from its base, so the instant rate can be negative; it is
    // smoothed in like any other sample.
    const double instant = static_cast<double>(total - lastSample_->bytes) / dt;
    rate_ = rate_ == 0 ? instant : 0.7 * rate_ + 0.3 * instant;
    lastSample_ = Sample{now, total};
}

void RateEstimate::reset() {
    rate_ = 0;
    lastSample_.reset();
}

std::string timeLeftText(std::int64_t total, std::int64_t received, double rate) {
    if (rate <= 0 || received >= total) return {};
    const double seconds = static_cast<double>(total - received) / rate;
    if (seconds < 90) return "less than 2 minutes left";
    char text[64];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "about %.1f hours left", seconds / 3600);
    } else {
        std::snprintf(text, sizeof text, "about %.0f minutes left", std::round(seconds / 60));
    }
    return text;
}

} // namespace haldimere::downloader
