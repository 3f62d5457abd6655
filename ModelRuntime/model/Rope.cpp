// The frequencies are computed once in double precision; angles per position likewise, so that
// long positions do not lose precision before the sine and cosine.
#include "ModelRuntime/model/Rope.h"

#include "ModelRuntime/kernels/Kernels.h"

#include <cmath>
#include <numbers>

namespace haldimere::runtime {

// Frequency i is ropeTheta^(-2i/headDim), one per pair of dimensions; headDim 4 with theta 10000
// gives 1 and 0.01.
Rope::Rope(const ModelConfig& config) : headDim_(config.headDim) {
    const RopeScaling& scaling = config.ropeScaling;
    for (int i = 0; i < headDim_ / 2; ++i) {
        double frequency = std::pow(config.ropeTheta, -2.0 * i / headDim_);
        if (scaling.kind == RopeScaling::Kind::llama3) {
            // Long wavelengths are slowed by the factor, short ones kept, the band between
            // them blended smoothly.
            double wavelength = 2 * std::numbers::pi / frequency;
            // Both limits are wavelengths in positions: above originalMaxPositions / lowFreqFactor
            // the whole factor applies, at or below originalMaxPositions / highFreqFactor the
            // frequency is kept.
            double lowLimit = scaling.originalMaxPositions / scaling.lowFreqFactor;
            double highLimit = scaling.originalMaxPositions / scaling.highFreqFactor;
            if (wavelength > lowLimit) {
                frequency /= scaling.factor;
            } else if (wavelength > highLimit) {
                // smooth is 0 at lowLimit and 1 at highLimit, so the blend meets the divided
                // frequency at one end and the unscaled one at the other, without a jump.
                double smooth =
                    (scaling.originalMaxPositions / wavelength - scaling.lowFreqFactor) /
                    (scaling.highFreqFactor - scaling.lowFreqFactor);
                frequency *= (1 - smooth) / scaling.factor + smooth;
            }
        }
        inverseFrequencies_.push_back(frequency);
    }
    // Linear scaling shrinks positions, not frequencies: with factor 4, position 8 turns by the
    // angles of position 2.
    if (scaling.kind == RopeScaling::Kind::linear) positionScale_ = 1.0 / scaling.factor;
}

// Row r stands for position firstPosition + r, so a pass starting at cache length 10 with 3 rows
// gets positions 10, 11 and 12.
Rope::Angles Rope::angles(int64_t rows, int64_t firstPosition) const {
    const int half = headDim_ / 2;
    Angles result;
    result.rows = rows;
    result.cosines.resize(static_cast<size_t>(rows * half));
    result.sines.resize(static_cast<size_t>(rows * half));
    for (int64_t row = 0; row < rows; ++row) {
        const double position = static_cast<double>(firstPosition + row) * positionScale_;
        for (int i = 0; i < half; ++i) {
            const double angle = position * inverseFrequencies_[i];
            result.cosines[row * half + i] = static_cast<float>(std::cos(angle));
            result.sines[row * half + i] = static_cast<float>(std::sin(angle));
        }
    }
    return result;
}

void Rope::apply(float* x, int heads, const Angles& angles) const {
    kernels::rope(x, angles.rows, heads, headDim_, angles.cosines.data(), angles.sines.data());
}

} // namespace haldimere::runtime
