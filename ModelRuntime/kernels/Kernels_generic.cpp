// The plain scalar kernels: the portable path, and the twin every SIMD kernel is checked against.
// They follow the arithmetic the SIMD kernels use (a quantised row is summed group by group as
// scale * sum(x q) + bias * sum(x)), so the paths differ only by the order of additions.
#include "kernels/KernelTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace haldimere::runtime::kernels {
namespace {

size_t inputFloatsGeneric(const WeightView& w) {
    return static_cast<size_t>(w.cols + (w.bits ? w.cols / w.groupSize : 0));
}

// The input as it is, then the per-group sums of x for quantised weights.
void prepareInputGeneric(const WeightView& w, const float* x, float* prepared) {
    std::memcpy(prepared, x, sizeof(float) * w.cols);
    if (w.bits == 0) return;
    float* sums = prepared + w.cols;
    for (int64_t g = 0; g < w.cols / w.groupSize; ++g) {
        float sum = 0;
        for (int64_t k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k) sum += x[k];
        sums[g] = sum;
    }
}

void decodeRowsGeneric(const WeightView& w, const float* prepared, int64_t r0, int64_t r1,
                       float* y) {
    const int64_t stride = rowBytes(w);
    const float* x = prepared;
    for (int64_t r = r0; r < r1; ++r) {
        const auto* data = static_cast<const unsigned char*>(w.data) + r * stride;
        float acc = 0;
        if (w.bits == 0) {
            for (int64_t k = 0; k < w.cols; ++k) acc += loadElement(data, w.type, k) * x[k];
        } else {
            const int64_t groups = w.cols / w.groupSize;
            const float* sums = prepared + w.cols;
            for (int64_t g = 0; g < groups; ++g) {
                float dot = 0;
                for (int64_t k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k) {
                    const unsigned q =
                        w.bits == 8 ? data[k] : (data[k / 2] >> ((k & 1) * 4)) & 15u;
                    dot += static_cast<float>(q) * x[k];
                }
                acc += loadElement(w.scales, w.scaleType, r * groups + g) * dot +
                       loadElement(w.biases, w.scaleType, r * groups + g) * sums[g];
            }
        }
        y[r - r0] = acc;
    }
}

// Scores are computed one block of keys at a time with a running maximum and sum (the online
// softmax), so memory stays at one block whatever the context length.
constexpr int64_t kKeyBlock = 64;

size_t attentionScratchGeneric(const AttentionProblem& p) {
    return static_cast<size_t>(kKeyBlock + p.headDim);
}

void attentionRowsGeneric(const AttentionProblem& p, int kvHead, int64_t i0, int64_t i1,
                          KeyRange range, float* scratch, float* partial) {
    const int group = p.nHeads / p.nKvHeads;
    const int d = p.headDim;
    float* scores = scratch;
    float* acc = scratch + kKeyBlock;
    const uint16_t* keys = p.k + static_cast<int64_t>(kvHead) * p.capacity * d;
    const uint16_t* values = p.v + static_cast<int64_t>(kvHead) * p.capacity * d;
    for (int h = kvHead * group; h < (kvHead + 1) * group; ++h) {
        for (int64_t i = i0; i < i1; ++i) {
            const float* q = p.q + (i * p.nHeads + h) * d;
            const int64_t length = std::min(range.end, p.start + i + 1);  // causal
            float maximum = -INFINITY, sum = 0;
            for (int e = 0; e < d; ++e) acc[e] = 0;
            for (int64_t j0 = range.begin; j0 < length; j0 += kKeyBlock) {
                const int64_t count = std::min(kKeyBlock, length - j0);
                float blockMax = -INFINITY;
                for (int64_t j = 0; j < count; ++j) {
                    const uint16_t* key = keys + (j0 + j) * d;
                    float dot = 0;
                    for (int e = 0; e < d; ++e) dot += q[e] * halfToFloat(key[e]);
                    scores[j] = dot * p.scale;
                    blockMax = std::max(blockMax, scores[j]);
                }
                const float newMax = std::max(maximum, blockMax);
                const float correction = maximum == -INFINITY ? 0.0f : std::exp(maximum - newMax);
                sum *= correction;
                for (int e = 0; e < d; ++e) acc[e] *= correction;
                for (int64_t j = 0; j < count; ++j) {
                    const float weight = std::exp(scores[j] - newMax);
                    sum += weight;
                    const uint16_t* value = values + (j0 + j) * d;
                    for (int e = 0; e < d; ++e) acc[e] += weight * halfToFloat(value[e]);
                }
                maximum = newMax;
            }
            if (partial) {
                float* state = partial + ((h - kvHead * group) * (i1 - i0) + (i - i0)) * (d + 2);
                state[0] = maximum;
                state[1] = sum;
                for (int e = 0; e < d; ++e) state[2 + e] = acc[e];
                continue;
            }
            float* o = p.out + (i * p.nHeads + h) * d;
            for (int e = 0; e < d; ++e) o[e] = acc[e] / sum;
        }
    }
}

}  // namespace

const KernelTable& genericKernels() {
    static const KernelTable table = [] {
        KernelTable t{};
        t.inputFloats = inputFloatsGeneric;
        t.prepareInput = prepareInputGeneric;
        t.decodeRows = decodeRowsGeneric;
        t.attentionScratchFloats = attentionScratchGeneric;
        t.attentionRows = attentionRowsGeneric;
        return t;
    }();
    return table;
}

}  // namespace haldimere::runtime::kernels
