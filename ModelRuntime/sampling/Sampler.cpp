// Sampling in double precision: at temperature 0.1 the exponents span a wide range, and the
// draw must not lose the tail to rounding. Ties in the greedy case go to the lowest id.
#include "sampling/Sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace haldimere::runtime {

Sampler::Sampler(SamplingSettings settings, std::optional<uint64_t> seed)
    : settings_(settings), random_(seed ? *seed : std::random_device{}()) {}

namespace {

// Weights below e^-40 of the largest (4e-18) are left out: a 53-bit draw over a total of at least
// 1 cannot tell them from zero, and leaving them out spares an exponential per vocabulary entry
// (most of a large vocabulary lies far below the top at the temperatures answers use).
constexpr double kSmallestExponent = -40.0;

// The largest logit, with eight running maxima so that the loop is not one long dependency
// chain (a vocabulary has some 150,000 entries per token). NaNs are passed over.
float largestLogit(std::span<const float> logits) {
    constexpr float none = -std::numeric_limits<float>::infinity();
    float lanes[8] = {none, none, none, none, none, none, none, none};
    size_t i = 0;
    for (; i + 8 <= logits.size(); i += 8) {
        for (int j = 0; j < 8; ++j) lanes[j] = logits[i + j] > lanes[j] ? logits[i + j] : lanes[j];
    }
    for (; i < logits.size(); ++i) lanes[0] = logits[i] > lanes[0] ? logits[i] : lanes[0];
    return *std::max_element(lanes, lanes + 8);
}

}  // namespace

int Sampler::sample(std::span<const float> logits) {
    if (logits.empty()) return 0;
    const float maximum = largestLogit(logits);
    const auto found = std::find(logits.begin(), logits.end(), maximum);
    const int best = found == logits.end() ? 0 : static_cast<int>(found - logits.begin());
    if (settings_.temperature <= 0.0f) return best;

    // The tokens that can be drawn, in id order, and their weights.
    order_.clear();
    weights_.clear();
    const double temperature = settings_.temperature;
    // A float test first (with a margin for its rounding), the exact one for the few that pass.
    const float below = static_cast<float>(maximum + (kSmallestExponent - 1) * temperature);
    for (size_t i = 0; i < logits.size(); ++i) {
        if (!(logits[i] >= below)) continue;
        const double exponent = (static_cast<double>(logits[i]) - maximum) / temperature;
        if (exponent >= kSmallestExponent) {
            order_.push_back(static_cast<int>(i));
            weights_.push_back(std::exp(exponent));
        }
    }
    double total = std::accumulate(weights_.begin(), weights_.end(), 0.0);
    if (settings_.topP < 1.0f) {
        // Keep the most likely tokens until their mass reaches top-p; zero the rest.
        std::vector<size_t> rank(weights_.size());
        std::iota(rank.begin(), rank.end(), size_t{0});
        std::sort(rank.begin(), rank.end(), [&](size_t a, size_t b) {
            return weights_[a] > weights_[b] || (weights_[a] == weights_[b] && a < b);
        });
        double kept = 0;
        size_t cut = 0;
        while (cut < rank.size() && kept < settings_.topP * total) kept += weights_[rank[cut++]];
        for (size_t i = cut; i < rank.size(); ++i) weights_[rank[i]] = 0;
        total = kept;
    }
    // A uniform draw in [0, total) from the top 53 bits of the generator.
    double target = static_cast<double>(random_() >> 11) * 0x1.0p-53 * total;
    for (size_t i = 0; i < weights_.size(); ++i) {
        if (target < weights_[i]) return order_[i];
        target -= weights_[i];
    }
    return best;  // rounding left the draw past the end
}

}  // namespace haldimere::runtime
