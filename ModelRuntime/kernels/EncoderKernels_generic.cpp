// The encoder kernels' plain scalar form: the portable path, and the twin the SIMD forms are
// checked against. Sums are taken in double where that costs nothing.
#include "ModelRuntime/kernels/EncoderKernelTable.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace haldimere::runtime::kernels {
namespace {

// Each row takes two passes over its input, first the mean and then the sum of squared deviations,
// so the variance is the population one; writing result[i] only after reading in[i] lets out equal
// x.
void layerNormRowsGeneric(const float* x, const float* weight, const float* bias, int64_t rows,
                          int64_t size, double eps, float* out) {
    for (int64_t row = 0; row < rows; ++row) {
        const float* in = x + row * size;
        double sum = 0;
        for (int64_t i = 0; i < size; ++i)
            sum += in[i];
        const double mean = sum / static_cast<double>(size);
        double squares = 0;
        for (int64_t i = 0; i < size; ++i)
            squares += (in[i] - mean) * (in[i] - mean);
        // Adding eps inside the root keeps a constant row, whose squares are zero, from dividing
        // by zero.
        const double inverse = 1.0 / std::sqrt(squares / double(size) + eps);
        float* result = out + row * size;
        for (int64_t i = 0; i < size; ++i)
            result[i] = static_cast<float>((in[i] - mean) * inverse * weight[i] + bias[i]);
    }
}

void geluGeneric(float* x, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

int64_t attendScratchGeneric(int64_t keyStride) {
    // One float of scores per key; keyStride is at least n.
    return keyStride;
}

void attendRowsGeneric(const HeadAttention& p, int64_t i0, int64_t i1, float* scratch) {
    float* scores = scratch;
    for (int64_t i = i0; i < i1; ++i) {
        const float* q = p.q + i * p.stride;
        // Subtracting the row's highest score before exp keeps every term in (0, 1]: scores 2 and
        // 0 become 1 and about 0.135, total about 1.135.
        float highest = -std::numeric_limits<float>::infinity();
        for (int64_t j = 0; j < p.n; ++j) {
            float dot = 0;
            for (int e = 0; e < p.headDim; ++e)
                dot += q[e] * p.keys[e * p.keyStride + j];
            scores[j] = dot * p.scale;
            highest = std::max(highest, scores[j]);
        }
        float total = 0;
        for (int64_t j = 0; j < p.n; ++j) {
            scores[j] = std::exp(scores[j] - highest);
            total += scores[j];
        }
        float* out = p.out + i * p.stride;
        // Values are summed unnormalised into out and divided by the total once per row.
        std::fill(out, out + p.headDim, 0.0f);
        for (int64_t j = 0; j < p.n; ++j) {
            const float* v = p.v + j * p.stride;
            for (int e = 0; e < p.headDim; ++e)
                out[e] += scores[j] * v[e];
        }
        const float inverse = 1.0f / total;
        for (int e = 0; e < p.headDim; ++e)
            out[e] *= inverse;
    }
}

} // namespace

const EncoderKernelTable& genericEncoderKernels() {
    // Entries follow the struct's field order: layerNormRows, gelu, attendRows,
    // attendScratchFloats.
    static const EncoderKernelTable table{layerNormRowsGeneric, geluGeneric, attendRowsGeneric,
                                          attendScratchGeneric};
    return table;
}

} // namespace haldimere::runtime::kernels
