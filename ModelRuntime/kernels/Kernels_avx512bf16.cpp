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

#include <array>
#include <time.h>
#include <utility>

namespace haldimere::runtime::kernels {
namespace {

// Tokens per tile: one in each lane of a vector of sums.
constexpr int tokenTile = 16;
// Rows per register tile: 12 rows x 2 tiles of tokens are 24 sums in registers. Each row's pair of
// columns is broadcast to all lanes and meets both tiles' tokens. (With the tokens' columns in the
// lanes and the rows' sums reduced across lanes at the end, the reductions of rows only a few
// hundred pairs long took a third of the time.)
constexpr int rowTile = 12;
constexpr int tileGroup = 2;
// Tokens a thread passes the weights over at once: with 64, a model's weights (which do not stay
// in the caches between products) came from memory often enough to hold the products to 0.7 of
// their speed from the caches; with 128, to 0.9.
constexpr int chunkTokens = 128;
// Rows a thread takes at once: four register tiles.
constexpr int panelRows = 4 * rowTile;

inline int64_t minimum(int64_t a, int64_t b) {
    return a < b ? a : b;
}

inline __mmask16 firstLanes(int64_t count) {
    return count >= 16 ? 0xffff : count <= 0 ? 0 : static_cast<__mmask16>((1u << count) - 1);
}

// Pairs of columns: an odd last column makes a pair with a zero.
inline int64_t pairCount(const WeightView& w) {
    return (w.cols + 1) / 2;
}

// A tile: per pair of columns, the 16 tokens' BF16 pairs as 32-bit words (column 2k in the low
// half), zero past the columns and past n.
size_t tileBytes(const WeightView& w) {
    return static_cast<size_t>(pairCount(w) * tokenTile * 4);
}

// v[i] word j <- v[j] word i.
__attribute__((always_inline)) inline void transpose16(__m512i v[16]) {
    __m512i a[16], b[16];
    for (int i = 0; i < 16; i += 2) {
        a[i] = _mm512_unpacklo_epi32(v[i], v[i + 1]);
        a[i + 1] = _mm512_unpackhi_epi32(v[i], v[i + 1]);
    }
    // b[4g + c], lane L: column 4L + c of rows 4g..4g + 3.
    for (int g = 0; g < 4; ++g) {
        const __m512i* p = a + 4 * g;
        b[4 * g] = _mm512_unpacklo_epi64(p[0], p[2]);
        b[4 * g + 1] = _mm512_unpackhi_epi64(p[0], p[2]);
        b[4 * g + 2] = _mm512_unpacklo_epi64(p[1], p[3]);
        b[4 * g + 3] = _mm512_unpackhi_epi64(p[1], p[3]);
    }
    for (int c = 0; c < 4; ++c) {
        const __m512i s0 = _mm512_shuffle_i32x4(b[c], b[4 + c], 0x44);
        const __m512i s1 = _mm512_shuffle_i32x4(b[c], b[4 + c], 0xee);
        const __m512i s2 = _mm512_shuffle_i32x4(b[8 + c], b[12 + c], 0x44);
        const __m512i s3 = _mm512_shuffle_i32x4(b[8 + c], b[12 + c], 0xee);
        v[c] = _mm512_shuffle_i32x4(s0, s2, 0x88);
        v[4 + c] = _mm512_shuffle_i32x4(s0, s2, 0xdd);
        v[8 + c] = _mm512_shuffle_i32x4(s1, s3, 0x88);
        v[12 + c] = _mm512_shuffle_i32x4(s1, s3, 0xdd);
    }
}

void roundTokens(const WeightView& w, const float* x, int64_t n, int64_t tile, unsigned char* out) {
    const int64_t pairs = pairCount(w);
    auto* words = reinterpret_cast<uint32_t*>(out);
    for (int64_t k0 = 0; k0 < pairs; k0 += 16) {
        // Token j's 16 pairs from k0 on, to nearest, ties to even, then turned to pair k0 + i's
        // 16 tokens.
        __m512i v[16];
        for (int j = 0; j < tokenTile; ++j) {
            const int64_t t = tile * tokenTile + j;
            if (t >= n) {
                v[j] = _mm512_setzero_si512();
                continue;
            }
            const float* row = x + t * w.cols;
            const int64_t left = w.cols - 2 * k0;
            const __m512 low = _mm512_maskz_loadu_ps(firstLanes(left), row + 2 * k0);
            const __m512 high = _mm512_maskz_loadu_ps(firstLanes(left - 16), row + 2 * k0 + 16);
            v[j] = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(high, low));
        }
        transpose16(v);
        for (int64_t i = 0; i < minimum(16, pairs - k0); ++i)
            _mm512_storeu_si512(words + (k0 + i) * tokenTile, v[i]);
    }
}

inline __m512 pairProducts(__m512 acc, __m512i x, __m512i w) {
    // Written as the instruction itself, as the integer products are (GCC copied the sums). The
    // broadcast is a load of its own: as the instruction's broadcast operand it ran at a third of
    // the speed.
    asm("vdpbf16ps %2, %1, %0" : "+v"(acc) : "v"(x), "v"(w));
    return acc;
}

// R rows from `rows` (stride bytes apart) times T tiles of tokens (tileStride bytes apart) over
// all pairs of columns: the sums of the first `tokens` tokens written to y[j * yStride + i].
template <int R, int T>
void pairTile(const unsigned char* rows, int64_t stride, int64_t cols, const unsigned char* tiles,
              int64_t tileStride, int64_t tokens, float* y, int64_t yStride) {
    __m512 acc[R][T];
    for (int i = 0; i < R; ++i)
        for (int t = 0; t < T; ++t)
            acc[i][t] = _mm512_setzero_ps();
    auto step = [&](int64_t k, auto pairOf) {
        __m512i x[T];
        for (int t = 0; t < T; ++t)
            x[t] = _mm512_loadu_si512(tiles + t * tileStride + k * 64);
        for (int i = 0; i < R; ++i) {
            const __m512i w = _mm512_set1_epi32(pairOf(rows + i * stride + k * 4));
            for (int t = 0; t < T; ++t)
                acc[i][t] = pairProducts(acc[i][t], x[t], w);
        }
    };
    const int64_t whole = cols / 2;
    for (int64_t k = 0; k < whole; ++k) {
        step(k, [](const unsigned char* at) {
            int32_t pair;
            __builtin_memcpy(&pair, at, 4);
            return pair;
        });
    }
    // An odd last column: its weight alone (the row ends there), paired with a zero.
    if (cols % 2) {
        step(whole, [](const unsigned char* at) {
            uint16_t last;
            __builtin_memcpy(&last, at, 2);
            return static_cast<int32_t>(last);
        });
    }
    // Lane j of acc[i][t] is token 16t + j's sum for row i: turned to lane i of token j's vector.
    for (int t = 0; t < T; ++t) {
        __m512i v[16];
        for (int i = 0; i < 16; ++i)
            v[i] = i < R ? _mm512_castps_si512(acc[i][t]) : _mm512_setzero_si512();
        transpose16(v);
        for (int64_t j = 0; j < minimum(16, tokens - 16 * t); ++j)
            _mm512_mask_storeu_ps(y + (16 * t + j) * yStride, firstLanes(R),
                                  _mm512_castsi512_ps(v[j]));
    }
}

using PairTileFn = void (*)(const unsigned char*, int64_t, int64_t, const unsigned char*, int64_t,
                            int64_t, float*, int64_t);

template <int T, size_t... R> constexpr auto pairTiles(std::index_sequence<R...>) {
    return std::array<PairTileFn, sizeof...(R)>{&pairTile<static_cast<int>(R) + 1, T>...};
}

void pairProductsBf16(const WeightView& w, const unsigned char* tiles, int64_t n, int64_t tile0,
                      int64_t tile1, int64_t r0, int64_t r1, float* y) {
    // [tiles - 1][rows - 1]
    static constexpr std::array<std::array<PairTileFn, rowTile>, tileGroup> kernels = {
        pairTiles<1>(std::make_index_sequence<rowTile>()),
        pairTiles<2>(std::make_index_sequence<rowTile>())};
    const int64_t bytes = static_cast<int64_t>(tileBytes(w)), stride = w.cols * 2;
    const auto* data = static_cast<const unsigned char*>(w.data);
    for (int64_t tile = tile0; tile < tile1; tile += tileGroup) {
        const int64_t group = minimum(tileGroup, tile1 - tile);
        const int64_t tokens = minimum(group * tokenTile, n - tile * tokenTile);
        float* out = y + tile * tokenTile * w.rows;
        for (int64_t r = r0; r < r1; r += rowTile) {
            const int64_t rows = minimum(rowTile, r1 - r);
            kernels[group - 1][rows - 1](data + r * stride, stride, w.cols, tiles + tile * bytes,
                                         bytes, tokens, out + r, w.rows);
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
    return {tokenTile, tileBytes, roundTokens, pairProductsBf16, chunkTokens, panelRows};
}

void avx512Bf16Attention(KernelTable& table) {
    table.pairAttention = {pairAttentionScratch, pairAttention};
}

} // namespace haldimere::runtime::kernels
