// Rotary position embedding of the rotate-half kind: dimension i of a head turns together with
// dimension i + d/2 by the angle position × inv_freq_i, with the config's frequency scaling.
#pragma once

#include "ModelRuntime/io/ModelConfig.h"

#include <cstdint>
#include <vector>

namespace haldimere::runtime {

class Rope {
  public:
    Rope(const ModelConfig& config);

    // The cosines and sines of `rows` consecutive positions from firstPosition, each
    // [rows][headDim/2]: computed once per forward pass, shared by queries, keys and layers.
    struct Angles {
        int64_t rows = 0;
        std::vector<float> cosines, sines;
    };
    Angles angles(int64_t rows, int64_t firstPosition) const;

    // Rotates `angles.rows` rows of `heads` heads ([rows][heads][headDim]) in place, row r by
    // the angles of row r.
    void apply(float* x, int heads, const Angles& angles) const;

    const std::vector<double>& inverseFrequencies() const { return inverseFrequencies_; }

  private:
    int headDim_;
    double positionScale_ = 1.0; // linear scaling divides positions by its factor
    std::vector<double> inverseFrequencies_;
};

} // namespace haldimere::runtime
