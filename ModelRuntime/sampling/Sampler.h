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
    // What the steps of one draw hand on to one another.
    struct Draw {
        std::span<const float> logits;
        size_t chunks = 0;
        float maximum = 0; // the largest logit
        int best = 0;      // the lowest id that has it: the greedy choice and the fallback
        double total = 0;  // the sum of the weights left in the draw
        std::optional<int> chosen;
    };
    using Step = void (Sampler::*)(Draw&);

    // The largest logit and its first id, which every draw starts from.
    Draw findLargest(std::span<const float> logits);
    // The steps after it, as the settings ask: weigh the tokens that can be drawn, keep the
    // top-p nucleus, draw.
    void weigh(Draw& draw);
    void keepNucleus(Draw& draw);
    void drawToken(Draw& draw);
    std::span<const float> chunk(const Draw& draw, size_t c) const;

    SamplingSettings settings_;
    std::vector<Step> steps_; // none at temperature 0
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
