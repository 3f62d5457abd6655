// The plain scalar kernels: the portable path, and the twin every SIMD kernel is checked against.
// They follow the arithmetic the SIMD kernels use (a quantised row is summed group by group as
// scale * sum(x q) + bias * sum(x)), so the paths differ only by the order of additions.
#include "ModelRuntime/kernels/KernelTable.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace haldimere::runtime::kernels {
namespace {

size_t inputFloatsGeneric(const WeightView& w) {
    return static_cast<size_t>(w.cols + (w.bits ? w.cols / w.groupSize : 0));
}

// The input as it is, then the per-group sums of x for quantised weights.
void prepareInputGeneric(const WeightView& w, const float* x, int64_t k0, int64_t k1,
                         float* prepared) {
    std::memcpy(prepared + k0, x + k0, sizeof(float) * (k1 - k0));
    if (w.bits == 0) return;
    float* sums = prepared + w.cols;
    for (int64_t g = k0 / w.groupSize; g < k1 / w.groupSize; ++g) {
        float sum = 0;
        for (int64_t k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k)
            sum += x[k];
        sums[g] = sum;
    }
}

void decodeRowsGeneric(const WeightView& w, const float* prepared, int64_t r0, int64_t r1, float* y,
                       int /*threads*/) {
    const int64_t stride = rowBytes(w);
    const float* x = prepared;
    for (int64_t r = r0; r < r1; ++r) {
        const auto* data = static_cast<const unsigned char*>(w.data) + r * stride;
        float acc = 0;
        if (w.bits == 0) {
            for (int64_t k = 0; k < w.cols; ++k)
                acc += loadElement(data, w.type, k) * x[k];
        } else {
            const int64_t groups = w.cols / w.groupSize;
            const float* sums = prepared + w.cols;
            for (int64_t g = 0; g < groups; ++g) {
                float dot = 0;
                for (int64_t k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k) {
                    dot += static_cast<float>(quantisedElement(w, r, k)) * x[k];
                }
                acc += groupValue(w, r, g, false) * dot + groupValue(w, r, g, true) * sums[g];
            }
        }
        y[r - r0] = acc;
    }
}

// ---- 4-bit and 8-bit prefill in integers ----

// The twin of the SIMD paths' integer prefill: each token's groups rounded to signed bytes
// against their largest magnitude (x ~ scale * xq, |xq| <= 127), then per group the integer sum of
// the weights' codes times the bytes, scaled once, plus the bias times the group's sum of x. One
// token per tile: its bytes [cols], then its scales [groups] and sums [groups] as floats.
constexpr float byteSteps = 127.0f;

size_t tokenTileBytesGeneric(const WeightView& w) {
    return static_cast<size_t>(w.cols + 2 * (w.cols / w.groupSize) * 4);
}

void quantiseTokensGeneric(const WeightView& w, const float* x, int64_t n, int64_t tile,
                           unsigned char* out) {
    const int64_t groups = w.cols / w.groupSize;
    std::memset(out, 0, tokenTileBytesGeneric(w));
    if (tile >= n) return;
    const float* row = x + tile * w.cols;
    for (int64_t g = 0; g < groups; ++g) {
        float largest = 0, sum = 0;
        for (int64_t k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k) {
            largest = std::max(largest, std::fabs(row[k]));
            sum += row[k];
        }
        const float scale = largest > 0 && largest <= FLT_MAX ? largest / byteSteps : 0.0f;
        const float factor = scale > 0 ? 1.0f / scale : 0.0f;
        for (int64_t k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k) {
            const auto step = static_cast<int>(std::nearbyint(row[k] * factor));
            out[k] = static_cast<unsigned char>(static_cast<signed char>(step));
        }
        std::memcpy(out + w.cols + g * 4, &scale, 4);
        std::memcpy(out + w.cols + (groups + g) * 4, &sum, 4);
    }
}

void nibbleProductsGeneric(const WeightView& w, const unsigned char* tiles, int64_t n,
                           int64_t tile0, int64_t tile1, int64_t r0, int64_t r1, float* y) {
    const int64_t groups = w.cols / w.groupSize;
    const size_t bytes = tokenTileBytesGeneric(w);
    for (int64_t t = tile0; t < std::min(tile1, n); ++t) {
        const unsigned char* token = tiles + t * bytes;
        for (int64_t r = r0; r < r1; ++r) {
            float acc = 0;
            for (int64_t g = 0; g < groups; ++g) {
                int32_t dot = 0;
                for (int64_t k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k) {
                    dot += static_cast<int32_t>(quantisedElement(w, r, k)) *
                           static_cast<signed char>(token[k]);
                }
                float scale, sum;
                std::memcpy(&scale, token + w.cols + g * 4, 4);
                std::memcpy(&sum, token + w.cols + (groups + g) * 4, 4);
                acc += groupValue(w, r, g, true) * sum;
                acc += static_cast<float>(dot) * (groupValue(w, r, g, false) * scale);
            }
            y[t * w.rows + r] = acc;
        }
    }
}

// ---- BF16 prefill with the tokens rounded to BF16 ----

// The twin of the BF16 pair products: each token rounded to BF16 (to nearest, ties to even) once,
// then float sums of the products, which are exact in float. One token per tile.
size_t bf16TileBytesGeneric(const WeightView& w) {
    return static_cast<size_t>(w.cols * 2);
}

uint16_t roundToBf16(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);
    return static_cast<uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

void roundTokensGeneric(const WeightView& w, const float* x, int64_t n, int64_t tile,
                        unsigned char* out) {
    auto* halves = reinterpret_cast<uint16_t*>(out);
    for (int64_t k = 0; k < w.cols; ++k)
        halves[k] = tile < n ? roundToBf16(x[tile * w.cols + k]) : uint16_t{0};
}

void bf16ProductsGeneric(const WeightView& w, const unsigned char* tiles, int64_t n, int64_t tile0,
                         int64_t tile1, int64_t r0, int64_t r1, float* y) {
    const int64_t stride = rowBytes(w);
    for (int64_t t = tile0; t < std::min(tile1, n); ++t) {
        const auto* token = reinterpret_cast<const uint16_t*>(tiles + t * w.cols * 2);
        for (int64_t r = r0; r < r1; ++r) {
            const auto* row = static_cast<const unsigned char*>(w.data) + r * stride;
            float acc = 0;
            for (int64_t k = 0; k < w.cols; ++k)
                acc += loadElement(row, DType::bf16, k) * bf16ToFloat(token[k]);
            y[t * w.rows + r] = acc;
        }
    }
}

// Scores are computed one block of keys at a time with a running maximum and sum (the online
// softmax), so memory stays at one block whatever the context length.
constexpr int64_t keyBlock = 64;

size_t attentionScratchGeneric(const AttentionProblem& p) {
    return static_cast<size_t>(keyBlock + p.headDim);
}

void attentionRowsGeneric(const AttentionProblem& p, int kvHead, int64_t i0, int64_t i1,
                          KeyRange range, float* scratch, float* partial) {
    const int group = p.nHeads / p.nKvHeads;
    const int d = p.headDim;
    float* scores = scratch;
    float* acc = scratch + keyBlock;
    const uint16_t* keys = p.k + static_cast<int64_t>(kvHead) * p.capacity * d;
    const uint16_t* values = p.v + static_cast<int64_t>(kvHead) * p.capacity * d;
    for (int h = kvHead * group; h < (kvHead + 1) * group; ++h) {
        for (int64_t i = i0; i < i1; ++i) {
            const float* q = p.q + (i * p.nHeads + h) * d;
            const int64_t length = std::min(range.end, p.start + i + 1); // causal
            float maximum = -INFINITY, sum = 0;
            for (int e = 0; e < d; ++e)
                acc[e] = 0;
            for (int64_t j0 = range.begin; j0 < length; j0 += keyBlock) {
                const int64_t count = std::min(keyBlock, length - j0);
                float blockMax = -INFINITY;
                for (int64_t j = 0; j < count; ++j) {
                    float dot = 0;
                    for (int e = 0; e < d; ++e)
                        dot += q[e] * halfToFloat(keys[keyIndex(j0 + j, e, d)]);
                    scores[j] = dot * p.scale;
                    blockMax = std::max(blockMax, scores[j]);
                }
                const float newMax = std::max(maximum, blockMax);
                const float correction = maximum == -INFINITY ? 0.0f : std::exp(maximum - newMax);
                sum *= correction;
                for (int e = 0; e < d; ++e)
                    acc[e] *= correction;
                for (int64_t j = 0; j < count; ++j) {
                    const float weight = std::exp(scores[j] - newMax);
                    sum += weight;
                    const uint16_t* value = values + (j0 + j) * d;
                    for (int e = 0; e < d; ++e)
                        acc[e] += weight * halfToFloat(value[e]);
                }
                maximum = newMax;
            }
            if (partial) {
                float* state = partial + ((h - kvHead * group) * (i1 - i0) + (i - i0)) * (d + 2);
                state[0] = maximum;
                state[1] = sum;
                for (int e = 0; e < d; ++e)
                    state[2 + e] = acc[e];
                continue;
            }
            float* o = p.out + (i * p.nHeads + h) * d;
            for (int e = 0; e < d; ++e)
                o[e] = acc[e] / sum;
        }
    }
}

// ---- elementwise ----

void rmsNormRowsGeneric(const float* x, const float* weight, int64_t rows, int64_t size, double eps,
                        float* out) {
    for (int64_t row = 0; row < rows; ++row) {
        const float* in = x + row * size;
        double sum = 0;
        for (int64_t i = 0; i < size; ++i)
            sum += static_cast<double>(in[i]) * in[i];
        const auto scale =
            static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(size) + eps));
        float* result = out + row * size;
        for (int64_t i = 0; i < size; ++i)
            result[i] = in[i] * scale * weight[i];
    }
}

void addIntoGeneric(float* x, const float* y, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        x[i] += y[i];
}

// 2^k for k in the normal range.
float pow2(int k) {
    const uint32_t bits = static_cast<uint32_t>(k + 127) << 23;
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// e^x by the SIMD paths' reduction and polynomial (to 2 ulp). The library's expf takes a slow
// path that sets errno whenever the result overflows, which SiLU meets for every large negative
// input; here overflow simply gives infinity and underflow zero or a subnormal.
float expFloat(float x) {
    if (std::isnan(x)) return x;
    x = std::min(std::max(x, -104.0f), 89.0f);
    const float scaled = x * 1.44269504088896341f;
    const int n = static_cast<int>(scaled + (scaled >= 0 ? 0.5f : -0.5f));
    const auto nf = static_cast<float>(n);
    float r = x - nf * 0.693359375f; // exact: nf has at most 8 bits, the constant 9
    r = r + nf * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float result = p * (r * r) + r + 1.0f;
    // Two factors so that neither leaves the normal range while the product may.
    const int half = n / 2;
    return result * pow2(half) * pow2(n - half);
}

void swiGluGeneric(const float* gate, const float* up, int64_t count, float* out) {
    for (int64_t i = 0; i < count; ++i) {
        const float g = gate[i];
        out[i] = g / (1.0f + expFloat(-g)) * up[i];
    }
}

void toHalvesGeneric(const float* x, int64_t count, uint16_t* out) {
    for (int64_t i = 0; i < count; ++i)
        out[i] = floatToHalf(x[i]);
}

void rotateRowsGeneric(float* x, int64_t rows, int heads, int headDim, const float* cosines,
                       const float* sines) {
    const int half = headDim / 2;
    for (int64_t row = 0; row < rows; ++row) {
        const float* c = cosines + row * half;
        const float* s = sines + row * half;
        for (int head = 0; head < heads; ++head) {
            float* v = x + (row * heads + head) * headDim;
            for (int i = 0; i < half; ++i) {
                const float a = v[i], b = v[i + half];
                v[i] = a * c[i] - b * s[i];
                v[i + half] = b * c[i] + a * s[i];
            }
        }
    }
}

} // namespace

const KernelTable& genericKernels() {
    static const KernelTable table = [] {
        KernelTable t{};
        t.inputFloats = inputFloatsGeneric;
        t.prepareInput = prepareInputGeneric;
        t.decodeRows = decodeRowsGeneric;
        t.nibblePrefill = {1, tokenTileBytesGeneric, quantiseTokensGeneric, nibbleProductsGeneric};
        t.bytePrefill = t.nibblePrefill;
        t.bf16Prefill = {1, bf16TileBytesGeneric, roundTokensGeneric, bf16ProductsGeneric};
        t.attention = {attentionScratchGeneric, attentionRowsGeneric};
        t.rmsNormRows = rmsNormRowsGeneric;
        t.addInto = addIntoGeneric;
        t.swiGlu = swiGluGeneric;
        t.toHalves = toHalvesGeneric;
        t.rotateRows = rotateRowsGeneric;
        return t;
    }();
    return table;
}

} // namespace haldimere::runtime::kernels
