// Picks the next token from the logits: greedy at temperature 0, otherwise a draw from the
// softmax of logits / temperature, optionally cut to the top-p nucleus.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace haldimere::runtime {

struct SamplingSettings {
    float temperature = 0.0f; // 0 = greedy
    float topP = 1.0f;        // 1 = no nucleus cut
};

class Sampler {
  public:
    // Without a seed the draws start from the system's random source.
    Sampler(SamplingSettings settings, std::optional<uint64_t> seed);

    int sample(std::span<const float> logits);

  private:
    SamplingSettings settings_;
    std::mt19937_64 random_;
    std::vector<int> order_;      // the ids that can be drawn
    std::vector<double> weights_; // and their weights
    // What each chunk of the logits holds: its largest, where that first is (its size if
    // nowhere: the chunk has no number), and the ids it has that can be drawn.
    struct Chunk {
        float largest = 0;
        size_t first = 0;
        std::vector<int> order;
        std::vector<double> weights;
    };
    std::vector<Chunk> chunks_;
};

} // namespace haldimere::runtime
