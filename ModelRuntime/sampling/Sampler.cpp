// Sampling in double precision: at temperature 0.1 the exponents span a wide range, and the
// draw must not lose the tail to rounding. Ties in the greedy case go to the lowest id.
#include "sampling/Sampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace haldimere::runtime {

Sampler::Sampler(SamplingSettings settings, std::optional<uint64_t> seed)
    : settings_(settings), random_(seed ? *seed : std::random_device{}()) {}

int Sampler::sample(std::span<const float> logits) {
    if (logits.empty()) return 0;
    const auto best = std::max_element(logits.begin(), logits.end());
    if (settings_.temperature <= 0.0f) return static_cast<int>(best - logits.begin());

    const double maximum = *best;
    weights_.resize(logits.size());
    for (size_t i = 0; i < logits.size(); ++i) {
        weights_[i] = std::exp((static_cast<double>(logits[i]) - maximum) / settings_.temperature);
    }
    double total = std::accumulate(weights_.begin(), weights_.end(), 0.0);
    if (settings_.topP < 1.0f) {
        // Keep the most likely tokens until their mass reaches top-p; zero the rest.
        order_.resize(logits.size());
        std::iota(order_.begin(), order_.end(), 0);
        std::sort(order_.begin(), order_.end(), [&](int a, int b) {
            return weights_[a] > weights_[b] || (weights_[a] == weights_[b] && a < b);
        });
        double kept = 0;
        size_t cut = 0;
        while (cut < order_.size() && kept < settings_.topP * total) kept += weights_[order_[cut++]];
        for (size_t i = cut; i < order_.size(); ++i) weights_[order_[i]] = 0;
        total = kept;
    }
    // A uniform draw in [0, total) from the top 53 bits of the generator.
    double target = static_cast<double>(random_() >> 11) * 0x1.0p-53 * total;
    for (size_t i = 0; i < weights_.size(); ++i) {
        if (target < weights_[i]) return static_cast<int>(i);
        target -= weights_[i];
    }
    return static_cast<int>(best - logits.begin());  // rounding left the draw past the end
}

}  // namespace haldimere::runtime
