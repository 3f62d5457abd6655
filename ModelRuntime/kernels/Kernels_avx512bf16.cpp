// Prefill products of BF16 weights, and prefill attention, by the pair products of AVX512-BF16
// (vdpbf16ps): each instruction multiplies 32 pairs of BF16 values into 16 float sums, twice the
// work of a float multiply-add. Products round the tokens to BF16 once per product list.
// Attention rounds a block of query rows once, converts each block of F16 keys and values to BF16
// pairs once for all the rows and heads that share it, keeps the online softmax in float and
// rounds its weights to BF16 for the weighted values. The AVX-512 table takes them where the CPU
// has the instructions; elsewhere BF16 weights and attention keep the float kernels.
// GCC 12 reports the intrinsics' deliberately undefined pass-through operands as maybe
// uninitialised once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "ModelRuntime/kernels/KernelTable.h"
#include "ModelRuntime/kernels/SimdTraits_avx512.h"

#include "ModelRuntime/kernels/SimdExp.inc"

#include <time.h>

namespace haldimere::runtime::kernels {
namespace {

// Tokens per tile: 4 rows x 6 tokens of sums in registers, 24 of 32.
constexpr int tokenTile = 6;
constexpr int rowTile = 4;
// Columns of one pair product, as 32 BF16 values of a row and of a token.
constexpr int64_t stepCols = 32;
// Columns per pass over a tile: the tile's 6 x 1,024 BF16 (12 KB) stay in the first-level cache
// while the panel's rows stream past them. Whole rows of 8,960 columns (107 KB a tile) came from
// the second-level cache with the rows, and the loads, not the products, set the pace.
constexpr int64_t passSteps = 1024 / stepCols;

inline int64_t minimum(int64_t a, int64_t b) {
    return a < b ? a : b;
}

inline int64_t stepCount(const WeightView& w) {
    return (w.cols + stepCols - 1) / stepCols;
}

inline __mmask16 firstLanes(int64_t count) {
    return count >= 16 ? 0xffff : count <= 0 ? 0 : static_cast<__mmask16>((1u << count) - 1);
}

// A tile: per step of 32 columns, per token, its 32 BF16 values (64 bytes), zero past the columns
// and past n.
size_t tileBytes(const WeightView& w) {
    return static_cast<size_t>(stepCount(w) * tokenTile * 64);
}

void roundTokens(const WeightView& w, const float* x, int64_t n, int64_t tile, unsigned char* out) {
    const int64_t steps = stepCount(w);
    for (int j = 0; j < tokenTile; ++j) {
        const int64_t t = tile * tokenTile + j;
        const float* row = x + t * w.cols;
        for (int64_t s = 0; s < steps; ++s) {
            unsigned char* at = out + (s * tokenTile + j) * 64;
            if (t >= n) {
                _mm512_storeu_si512(at, _mm512_setzero_si512());
                continue;
            }
            const int64_t k = s * stepCols, left = w.cols - k;
            const __m512 low = _mm512_maskz_loadu_ps(firstLanes(left), row + k);
            const __m512 high = _mm512_maskz_loadu_ps(firstLanes(left - 16), row + k + 16);
            // To nearest, ties to even; element order kept (the low half first).
            _mm512_storeu_si512(at, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(high, low)));
        }
    }
}

inline __m512 pairProducts(__m512 acc, __m512i w, __m512i x) {
    // Written as the instruction itself, as the integer products are (GCC copied the sums).
    asm("vdpbf16ps %2, %1, %0" : "+v"(acc) : "v"(w), "vm"(x));
    return acc;
}

// R rows from `rows` (stride bytes apart) with one tile over the steps [s0, s1), the last of which
// may be partial (Partial: its columns are limited by `left`): sums for the tile's `tokens`
// tokens written to (or, with accumulate, added to) y[j * yStride + i].
template <int R, bool Partial>
void pairTile(const unsigned char* rows, int64_t stride, const unsigned char* tile, int64_t s0,
              int64_t s1, int64_t left, int64_t tokens, bool accumulate, float* y,
              int64_t yStride) {
    __m512 acc[R][tokenTile];
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < tokenTile; ++j)
            acc[i][j] = _mm512_setzero_ps();
    const int64_t whole = Partial ? s1 - 1 : s1;
    auto step = [&]<bool Masked>(int64_t s, __mmask32 mask) {
        __m512i weights[R];
        for (int i = 0; i < R; ++i) {
            const unsigned char* at = rows + i * stride + s * 64;
            weights[i] = Masked ? _mm512_maskz_loadu_epi16(mask, at) : _mm512_loadu_si512(at);
        }
        const unsigned char* x = tile + s * tokenTile * 64;
        for (int j = 0; j < tokenTile; ++j) {
            const __m512i xj = _mm512_loadu_si512(x + j * 64);
            for (int i = 0; i < R; ++i)
                acc[i][j] = pairProducts(acc[i][j], weights[i], xj);
        }
    };
    for (int64_t s = s0; s < whole; ++s)
        step.template operator()<false>(s, 0);
    if constexpr (Partial) {
        step.template operator()<true>(whole, static_cast<__mmask32>((1u << left) - 1));
    }
    for (int64_t j = 0; j < tokens; ++j) {
        float sums[rowTile];
        if constexpr (R == 4) {
            Simd::hsum4(acc[0][j], acc[1][j], acc[2][j], acc[3][j], sums);
        } else {
            for (int i = 0; i < R; ++i)
                sums[i] = _mm512_reduce_add_ps(acc[i][j]);
        }
        float* out = y + j * yStride;
        for (int i = 0; i < R; ++i)
            out[i] = accumulate ? out[i] + sums[i] : sums[i];
    }
}

template <int R>
void pairTileFor(const WeightView& w, const unsigned char* rows, const unsigned char* tile,
                 int64_t s0, int64_t s1, int64_t tokens, bool accumulate, float* y) {
    const int64_t stride = w.cols * 2;
    const int64_t left = w.cols - (s1 - 1) * stepCols; // columns of the last step
    if (left < stepCols) {
        pairTile<R, true>(rows, stride, tile, s0, s1, left, tokens, accumulate, y, w.rows);
    } else {
        pairTile<R, false>(rows, stride, tile, s0, s1, left, tokens, accumulate, y, w.rows);
    }
}

void pairProductsBf16(const WeightView& w, const unsigned char* tiles, int64_t n, int64_t tile0,
                      int64_t tile1, int64_t r0, int64_t r1, float* y) {
    const int64_t steps = stepCount(w), bytes = static_cast<int64_t>(tileBytes(w));
    const auto* data = static_cast<const unsigned char*>(w.data);
    for (int64_t s0 = 0; s0 < steps; s0 += passSteps) {
        const int64_t s1 = minimum(steps, s0 + passSteps);
        for (int64_t tile = tile0; tile < tile1; ++tile) {
            const unsigned char* x = tiles + tile * bytes;
            const int64_t tokens = minimum(tokenTile, n - tile * tokenTile);
            float* out = y + tile * tokenTile * w.rows;
            for (int64_t r = r0; r < r1; r += rowTile) {
                const unsigned char* rows = data + r * w.cols * 2;
                switch (minimum(rowTile, r1 - r)) {
                case 4:
                    pairTileFor<4>(w, rows, x, s0, s1, tokens, s0 > 0, out + r);
                    break;
                case 3:
                    pairTileFor<3>(w, rows, x, s0, s1, tokens, s0 > 0, out + r);
                    break;
                case 2:
                    pairTileFor<2>(w, rows, x, s0, s1, tokens, s0 > 0, out + r);
                    break;
                default:
                    pairTileFor<1>(w, rows, x, s0, s1, tokens, s0 > 0, out + r);
                    break;
                }
            }
        }
    }
}

// ---- prefill attention ----

// Keys per block: their scores for a tile of query rows are a few vectors of 16.
constexpr int64_t attentionKeys = 64;
constexpr int scoreVectors = attentionKeys / 16;
// Query rows per tile: 6 rows x 4 vectors of scores, and 6 rows x 4 vectors of weighted values,
// are 24 sums in registers (4 rows measured no faster).
constexpr int attentionTile = 6;
// Query rows of one call at most (the front's block).
constexpr int64_t attentionQueryRows = 32;

// 16 pairs of BF16 as 32-bit words, low[i] in the low half of word i: each product of a word
// pairs consecutive elements of a query row and a key, or the weights and values of consecutive
// keys.
inline __m512i pairWords(__m512 low, __m512 high) {
    const __m512i l = _mm512_cvtepu16_epi32(reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(low)));
    const __m512i h = _mm512_cvtepu16_epi32(reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(high)));
    return _mm512_or_si512(l, _mm512_slli_epi32(h, 16));
}

// The pair products of the attention kernel, as the intrinsic: here GCC keeps the sums in their
// registers.
inline __m512 pairSums(__m512 acc, __m512i a, __m512i b) {
    return _mm512_dpbf16_ps(acc, reinterpret_cast<__m512bh>(a), reinterpret_cast<__m512bh>(b));
}

// One query row (of one head) in a tile: its BF16 pairs and running state.
struct PairRow {
    const uint32_t* q; // headDim / 2 words
    float* acc;        // headDim weighted values
    float* maximum;
    float* sum;      // 16 parts of the sum of weights
    int64_t visible; // keys of the block the row sees, 1..attentionKeys
};

// One block's keys and values as BF16 pairs: keys [headDim / 2][attentionKeys] (word m of key j
// holds its elements 2m and 2m + 1), values [attentionKeys / 2][headDim] (word e of pair t holds
// element e of keys 2t and 2t + 1); keys and values at or past count are zero.
void convertBlock(const uint16_t* keys, const uint16_t* values, int64_t j0, int64_t count, int d,
                  uint32_t* keyPairs, uint32_t* valuePairs) {
    const int64_t tiles = (count + keyTile - 1) / keyTile;
    for (int64_t t = 0; t < scoreVectors; ++t) {
        for (int m = 0; m < d / 2; ++m) {
            uint32_t* at = keyPairs + m * attentionKeys + t * 16;
            if (t >= tiles) {
                _mm512_storeu_si512(at, _mm512_setzero_si512());
                continue;
            }
            // Past count within the last tile the keys are stale or zero: their scores are
            // masked.
            const uint16_t* tile = keys + keyIndex(j0 + t * keyTile, 0, d);
            _mm512_storeu_si512(at, pairWords(Simd::loadF16(tile + 2 * m * keyTile),
                                              Simd::loadF16(tile + (2 * m + 1) * keyTile)));
        }
    }
    const uint16_t* first = values + j0 * d;
    for (int64_t t = 0; 2 * t < count; ++t) {
        const bool second = 2 * t + 1 < count;
        for (int e = 0; e < d; e += 16) {
            const __m512 low = Simd::loadF16(first + 2 * t * d + e);
            // A value past count could be anything finite or not; its weight's zero would not
            // cancel a NaN.
            const __m512 high = second ? Simd::loadF16(first + (2 * t + 1) * d + e) : Simd::zero();
            _mm512_storeu_si512(valuePairs + t * d + e, pairWords(low, high));
        }
    }
}

// Unscaled scores of R rows for the block's keys, into scores[r * attentionKeys + j].
template <int R>
void pairScores(const PairRow* rows, const uint32_t* keyPairs, int d, float* scores) {
    __m512 s[R][scoreVectors];
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < scoreVectors; ++c)
            s[r][c] = _mm512_setzero_ps();
    for (int m = 0; m < d / 2; ++m) {
        __m512i k[scoreVectors];
        for (int c = 0; c < scoreVectors; ++c)
            k[c] = _mm512_loadu_si512(keyPairs + m * attentionKeys + c * 16);
        for (int r = 0; r < R; ++r) {
            const __m512i q = _mm512_set1_epi32(static_cast<int>(rows[r].q[m]));
            for (int c = 0; c < scoreVectors; ++c)
                s[r][c] = pairSums(s[r][c], k[c], q);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < scoreVectors; ++c)
            _mm512_storeu_ps(scores + r * attentionKeys + c * 16, s[r][c]);
}

// acc = acc * correction + weights . values for elements [e, e + 16 C) of R rows, over the first
// `pairs` pairs of keys.
template <int R, int C>
void addPairValues(const PairRow* rows, const uint32_t* weights, const float* correction,
                   const uint32_t* valuePairs, int64_t pairs, int d, int e) {
    __m512 out[R][C];
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c)
            out[r][c] = _mm512_mul_ps(_mm512_loadu_ps(rows[r].acc + e + c * 16),
                                      _mm512_set1_ps(correction[r]));
    for (int64_t t = 0; t < pairs; ++t) {
        __m512i v[C];
        for (int c = 0; c < C; ++c)
            v[c] = _mm512_loadu_si512(valuePairs + t * d + e + c * 16);
        for (int r = 0; r < R; ++r) {
            const __m512i p =
                _mm512_set1_epi32(static_cast<int>(weights[r * (attentionKeys / 2) + t]));
            for (int c = 0; c < C; ++c)
                out[r][c] = pairSums(out[r][c], v[c], p);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c)
            _mm512_storeu_ps(rows[r].acc + e + c * 16, out[r][c]);
}

// Online softmax of R rows over one converted block of keys: scores by pair products, the
// running maximum and sum updated in float, the weights rounded to BF16 pairs and the weighted
// values added by pair products. The sum adds the rounded weights, so that the weights the values
// meet still sum to one. scores holds R blocks of floats, weights R blocks of pairs.
template <int R>
void attendPairs(const PairRow* rows, const uint32_t* keyPairs, const uint32_t* valuePairs, int d,
                 float scale, float* scores, uint32_t* weights) {
    pairScores<R>(rows, keyPairs, d, scores);
    float correction[R];
    int64_t used = 0;
    for (int r = 0; r < R; ++r) {
        const float* row = scores + r * attentionKeys;
        const int64_t visible = rows[r].visible;
        used = used > visible ? used : visible;
        const uint64_t seen = visible >= 64 ? ~uint64_t{0} : (uint64_t{1} << visible) - 1;
        __m512 s[scoreVectors];
        __m512 blockMax = _mm512_set1_ps(-__builtin_inff());
        for (int b = 0; b < scoreVectors; ++b) {
            s[b] = _mm512_mask_mul_ps(_mm512_set1_ps(-__builtin_inff()),
                                      static_cast<__mmask16>(seen >> (16 * b)),
                                      _mm512_loadu_ps(row + b * 16), _mm512_set1_ps(scale));
            blockMax = _mm512_max_ps(blockMax, s[b]);
        }
        const float oldMax = *rows[r].maximum;
        // As the float kernel: past the first blocks the maximum seldom grows.
        float newMax = oldMax;
        correction[r] = 1.0f;
        if (Simd::anyGreater(blockMax, oldMax)) {
            newMax = Simd::hmax(blockMax);
            const float drop = oldMax - newMax > -87.0f ? oldMax - newMax : -87.0f;
            correction[r] = oldMax == -__builtin_inff() ? 0.0f : __builtin_expf(drop);
            *rows[r].maximum = newMax;
        }
        __m512 total = _mm512_setzero_ps();
        for (int b = 0; b < scoreVectors; b += 2) {
            const __m512 low =
                _mm512_maskz_mov_ps(static_cast<__mmask16>(seen >> (16 * b)),
                                    expNegative(_mm512_sub_ps(s[b], _mm512_set1_ps(newMax))));
            const __m512 high =
                _mm512_maskz_mov_ps(static_cast<__mmask16>(seen >> (16 * b + 16)),
                                    expNegative(_mm512_sub_ps(s[b + 1], _mm512_set1_ps(newMax))));
            // 32 weights in key order: word t holds the weights of keys 2t and 2t + 1.
            const __m512i pairs = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(high, low));
            _mm512_storeu_si512(weights + r * (attentionKeys / 2) + b * 8, pairs);
            const __m512 even = _mm512_castsi512_ps(_mm512_slli_epi32(pairs, 16));
            const __m512 odd =
                _mm512_castsi512_ps(_mm512_and_si512(pairs, _mm512_set1_epi32(-65536)));
            total = _mm512_add_ps(total, _mm512_add_ps(even, odd));
        }
        // The sum stays a vector until the end: no horizontal sum per block.
        _mm512_storeu_ps(rows[r].sum, _mm512_fmadd_ps(_mm512_loadu_ps(rows[r].sum),
                                                      _mm512_set1_ps(correction[r]), total));
    }
    // Weights past a row's visible keys are zero, so the rows run to the longest.
    const int64_t pairs = (used + 1) / 2;
    int e = 0;
    for (; e + 64 <= d; e += 64)
        addPairValues<R, 4>(rows, weights, correction, valuePairs, pairs, d, e);
    for (; e < d; e += 32)
        addPairValues<R, 2>(rows, weights, correction, valuePairs, pairs, d, e);
}

// attendPairs for n (1..R) rows.
template <int R>
void attendPairRows(const PairRow* rows, int n, const uint32_t* keyPairs,
                    const uint32_t* valuePairs, int d, float scale, float* scores,
                    uint32_t* weights) {
    if constexpr (R > 1) {
        if (n < R) {
            attendPairRows<R - 1>(rows, n, keyPairs, valuePairs, d, scale, scores, weights);
            return;
        }
    }
    attendPairs<R>(rows, keyPairs, valuePairs, d, scale, scores, weights);
}

// Scratch in floats: per (head of the group, query row) slot its weighted values, maximum, the 16
// parts of its sum and its query pairs; one block's key and value pairs; a tile's scores and weight
// pairs.
size_t pairAttentionScratch(const AttentionProblem& p) {
    const int64_t slots = int64_t{p.nHeads / p.nKvHeads} * attentionQueryRows;
    return static_cast<size_t>(slots * (p.headDim + 17 + p.headDim / 2) +
                               2 * attentionKeys * (p.headDim / 2) +
                               attentionTile * (attentionKeys + attentionKeys / 2));
}

void pairAttention(const AttentionProblem& p, int kvHead, int64_t i0, int64_t i1, KeyRange range,
                   float* scratch, float* partial) {
    const int d = p.headDim;
    const int group = p.nHeads / p.nKvHeads;
    const int64_t rowCount = i1 - i0, slots = group * rowCount;
    float* acc = scratch; // [group][rowCount][d]
    float* maxima = acc + group * attentionQueryRows * d;
    float* sums = maxima + group * attentionQueryRows;
    auto* queryPairs = reinterpret_cast<uint32_t*>(sums + group * attentionQueryRows * 16);
    uint32_t* keyPairs = queryPairs + group * attentionQueryRows * (d / 2);
    uint32_t* valuePairs = keyPairs + attentionKeys * (d / 2);
    auto* scores = reinterpret_cast<float*>(valuePairs + attentionKeys * (d / 2));
    auto* weights = reinterpret_cast<uint32_t*>(scores + attentionTile * attentionKeys);
    for (int h = 0; h < group; ++h) {
        const int head = kvHead * group + h;
        for (int64_t i = i0; i < i1; ++i) {
            const int64_t slot = h * rowCount + (i - i0);
            maxima[slot] = -__builtin_inff();
            _mm512_storeu_ps(sums + slot * 16, _mm512_setzero_ps());
            const float* q = p.q + (i * p.nHeads + head) * d;
            for (int e = 0; e < d; e += 32) {
                // To nearest, ties to even, once for every block of keys; word m pairs elements
                // 2m and 2m + 1.
                _mm512_storeu_si512(queryPairs + slot * (d / 2) + e / 2,
                                    reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(
                                        _mm512_loadu_ps(q + e + 16), _mm512_loadu_ps(q + e))));
                _mm512_storeu_ps(acc + slot * d + e, _mm512_setzero_ps());
                _mm512_storeu_ps(acc + slot * d + e + 16, _mm512_setzero_ps());
            }
        }
    }
    const uint16_t* keys = p.k + static_cast<int64_t>(kvHead) * p.capacity * d;
    const uint16_t* values = p.v + static_cast<int64_t>(kvHead) * p.capacity * d;
    // Keys [range.begin, lastKey) are seen by some row; range.begin is a tile's first key.
    const int64_t lastKey = minimum(range.end, p.start + i1);
    for (int64_t j0 = range.begin; j0 < lastKey; j0 += attentionKeys) {
        const int64_t count = minimum(attentionKeys, lastKey - j0);
        convertBlock(keys, values, j0, count, d, keyPairs, valuePairs);
        PairRow pending[attentionTile];
        int pendingCount = 0;
        for (int64_t slot = 0; slot < slots; ++slot) {
            const int64_t i = i0 + slot % rowCount;
            // Keys of this block the row sees: causal, and within the range.
            const int64_t visible = minimum(range.end, p.start + i + 1) - j0;
            if (visible <= 0) continue;
            pending[pendingCount++] = {queryPairs + slot * (d / 2), acc + slot * d, maxima + slot,
                                       sums + slot * 16, minimum(visible, attentionKeys)};
            if (pendingCount == attentionTile) {
                attendPairs<attentionTile>(pending, keyPairs, valuePairs, d, p.scale, scores,
                                           weights);
                pendingCount = 0;
            }
        }
        if (pendingCount > 0)
            attendPairRows<attentionTile>(pending, pendingCount, keyPairs, valuePairs, d, p.scale,
                                          scores, weights);
    }
    for (int64_t slot = 0; slot < slots; ++slot) {
        const int head = kvHead * group + static_cast<int>(slot / rowCount);
        const int64_t i = i0 + slot % rowCount;
        const float sum = _mm512_reduce_add_ps(_mm512_loadu_ps(sums + slot * 16));
        if (partial) {
            float* state = partial + slot * (d + 2);
            state[0] = maxima[slot];
            state[1] = sum;
            for (int e = 0; e < d; ++e)
                state[2 + e] = acc[slot * d + e];
            continue;
        }
        const __m512 inverse = _mm512_set1_ps(1.0f / sum);
        float* out = p.out + (i * p.nHeads + head) * d;
        for (int e = 0; e < d; e += 16)
            _mm512_storeu_ps(out + e, _mm512_mul_ps(_mm512_loadu_ps(acc + slot * d + e), inverse));
    }
}

// Nanoseconds per instruction of twelve independent chains of a float multiply-add (Pairs false)
// or a BF16 pair product, the fastest of a few runs.
template <bool Pairs> double nanosecondsPerInstruction() {
    constexpr int64_t iterations = 4000;
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        __m512 a0 = _mm512_set1_ps(0), a1 = _mm512_set1_ps(1), a2 = _mm512_set1_ps(2),
               a3 = _mm512_set1_ps(3), a4 = _mm512_set1_ps(4), a5 = _mm512_set1_ps(5),
               a6 = _mm512_set1_ps(6), a7 = _mm512_set1_ps(7), a8 = _mm512_set1_ps(8),
               a9 = _mm512_set1_ps(9), a10 = _mm512_set1_ps(10), a11 = _mm512_set1_ps(11);
        const __m512 m = _mm512_set1_ps(0.999f);
        const __m512i u = _mm512_set1_epi16(0x3f80);
        // clock_gettime, not std::chrono: no template of the standard library is instantiated in
        // this file, whose code is built for AVX-512 (the linker could pick such a copy for the
        // other paths).
        timespec begin{}, end{};
        clock_gettime(CLOCK_MONOTONIC, &begin);
        for (int64_t i = 0; i < iterations; ++i) {
            if constexpr (Pairs) {
#define HALDIMERE_PAIR(a) asm("vdpbf16ps %1, %2, %0" : "+v"(a) : "v"(u), "v"(u))
                HALDIMERE_PAIR(a0);
                HALDIMERE_PAIR(a1);
                HALDIMERE_PAIR(a2);
                HALDIMERE_PAIR(a3);
                HALDIMERE_PAIR(a4);
                HALDIMERE_PAIR(a5);
                HALDIMERE_PAIR(a6);
                HALDIMERE_PAIR(a7);
                HALDIMERE_PAIR(a8);
                HALDIMERE_PAIR(a9);
                HALDIMERE_PAIR(a10);
                HALDIMERE_PAIR(a11);
#undef HALDIMERE_PAIR
            } else {
#define HALDIMERE_FMA(a) asm("vfmadd231ps %1, %2, %0" : "+v"(a) : "v"(m), "v"(m))
                HALDIMERE_FMA(a0);
                HALDIMERE_FMA(a1);
                HALDIMERE_FMA(a2);
                HALDIMERE_FMA(a3);
                HALDIMERE_FMA(a4);
                HALDIMERE_FMA(a5);
                HALDIMERE_FMA(a6);
                HALDIMERE_FMA(a7);
                HALDIMERE_FMA(a8);
                HALDIMERE_FMA(a9);
                HALDIMERE_FMA(a10);
                HALDIMERE_FMA(a11);
#undef HALDIMERE_FMA
            }
        }
        clock_gettime(CLOCK_MONOTONIC, &end);
        const double seconds = static_cast<double>(end.tv_sec - begin.tv_sec) +
                               static_cast<double>(end.tv_nsec - begin.tv_nsec) * 1e-9;
        // The chains' values leave through a volatile, or the compiler drops them.
        volatile float sink = _mm512_reduce_add_ps(_mm512_add_ps(
            _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                          _mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7))),
            _mm512_add_ps(_mm512_add_ps(a8, a9), _mm512_add_ps(a10, a11))));
        (void)sink;
        const double each = seconds * 1e9 / (12.0 * iterations);
        best = each < best ? each : best;
    }
    return best;
}

} // namespace

bool bf16PairsOutpaceFma() {
    // A pair product makes twice the products of a multiply-add.
    return nanosecondsPerInstruction<true>() <= 2 * nanosecondsPerInstruction<false>();
}

TiledProducts avx512Bf16Prefill() {
    return {tokenTile, tileBytes, roundTokens, pairProductsBf16};
}

void avx512Bf16Attention(KernelTable& table) {
    table.pairAttentionScratchFloats = pairAttentionScratch;
    table.pairAttentionRows = pairAttention;
}

} // namespace haldimere::runtime::kernels
