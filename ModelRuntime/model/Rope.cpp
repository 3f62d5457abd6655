// The frequencies are computed once in double precision; angles per position likewise, so that
// long positions do not lose precision before the sine and cosine.
#include "model/Rope.h"

#include <cmath>
#include <numbers>

namespace haldimere::runtime {

Rope::Rope(const ModelConfig& config) : headDim_(config.headDim) {
    const RopeScaling& scaling = config.ropeScaling;
    for (int i = 0; i < headDim_ / 2; ++i) {
        double frequency = std::pow(config.ropeTheta, -2.0 * i / headDim_);
        if (scaling.kind == RopeScaling::Kind::Llama3) {
            // Long wavelengths are slowed by the factor, short ones kept, the band between
            // them blended smoothly.
            double wavelength = 2 * std::numbers::pi / frequency;
            double lowLimit = scaling.originalMaxPositions / scaling.lowFreqFactor;
            double highLimit = scaling.originalMaxPositions / scaling.highFreqFactor;
            if (wavelength > lowLimit) {
                frequency /= scaling.factor;
            } else if (wavelength > highLimit) {
                double smooth = (scaling.originalMaxPositions / wavelength - scaling.lowFreqFactor) /
                                (scaling.highFreqFactor - scaling.lowFreqFactor);
                frequency *= (1 - smooth) / scaling.factor + smooth;
            }
        }
        inverseFrequencies_.push_back(frequency);
    }
    if (scaling.kind == RopeScaling::Kind::Linear) positionScale_ = 1.0 / scaling.factor;
}

void Rope::apply(float* x, int64_t rows, int heads, int64_t firstPosition) const {
    const int half = headDim_ / 2;
    std::vector<float> cosines(half), sines(half);
    for (int64_t row = 0; row < rows; ++row) {
        double position = static_cast<double>(firstPosition + row) * positionScale_;
        for (int i = 0; i < half; ++i) {
            double angle = position * inverseFrequencies_[i];
            cosines[i] = static_cast<float>(std::cos(angle));
            sines[i] = static_cast<float>(std::sin(angle));
        }
        for (int head = 0; head < heads; ++head) {
            float* v = x + (row * heads + head) * headDim_;
            for (int i = 0; i < half; ++i) {
                float a = v[i], b = v[i + half];
                v[i] = a * cosines[i] - b * sines[i];
                v[i + half] = b * cosines[i] + a * sines[i];
            }
        }
    }
}

}  // namespace haldimere::runtime
