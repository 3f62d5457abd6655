// Prefill products on the processor's tile units (AMX): 4-bit weights by byte products (each
// instruction multiplies a 16 x 64 block of signed bytes with a 64 x 16 block of unsigned ones
// into 16 x 16 integer sums) and BF16 weights by BF16 pair products (16 x 32 by 32 x 16 into float
// sums). One such instruction does the work of hundreds of vector multiply-adds or byte products,
// so the products no longer set the pace of a prefill. The AVX-512 table takes them where the CPU
// has the units and amxTiles() is on (Cpu.h); the vector kernels stay for every other CPU.
//
// Each call keeps two blocks of 16 rows and two tiles of 16 tokens in tiles 0-3 (the operands of
// the products, see each kernel) and the four blocks of sums between them in tiles 4-7. Each call
// loads its own tile configuration and releases the tiles when it ends, which costs far less than
// the call's work (ten more per call changed nothing measurable) and leaves no state behind on the
// pool's threads.
//
// GCC 12 reports the intrinsics' deliberately undefined pass-through operands as maybe
// uninitialised once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "ModelRuntime/kernels/KernelTable.h"

#include <immintrin.h>

namespace haldimere::runtime::kernels {
namespace {

constexpr int tileTokens = 16; // tokens per tile: the columns of a block of sums
constexpr int tileRows = 16;   // weight rows per block
constexpr int panelRows = 2 * tileRows;

inline int64_t minimum(int64_t a, int64_t b) {
    return a < b ? a : b;
}

// The operand of LDTILECFG: palette 1, then per tile its bytes per row and its rows.
struct alignas(64) TileConfig {
    unsigned char palette = 1;
    unsigned char startRow = 0;
    unsigned char reserved[14] = {};
    uint16_t rowBytes[16] = {};
    unsigned char rows[16] = {};
};

// Tiles 0 and 1 (the first operands) of 16 rows of firstBytes bytes, tiles 2 and 3 (the second
// operands) of secondRows rows of 64 bytes, and tiles 4-7 of 16 x 16 sums of 32 bits.
void configureTiles(int firstBytes, int secondRows) {
    TileConfig config;
    for (int t = 0; t < 8; ++t) {
        config.rowBytes[t] = static_cast<uint16_t>(t < 2 ? firstBytes : 64);
        config.rows[t] = static_cast<unsigned char>(t == 2 || t == 3 ? secondRows : tileRows);
    }
    // Not GCC 12's _tile_loadconfig, whose operand covers only the first 8 bytes of the
    // configuration: the compiler then stored the rest after the instruction had read it.
    asm volatile("ldtilecfg %0" : : "m"(config));
}

// A tile load that the compiler knows reads memory (GCC 12's _tile_loadd does not say so, and
// stores to what it reads, such as unpacked weights, could move past it).
#define HALDIMERE_TILE_LOAD(tile, base, stride)                                                    \
    asm volatile("tileloadd (%0,%1,1), %%tmm" #tile                                                \
                 :                                                                                 \
                 : "r"(static_cast<const void*>(base)), "r"(static_cast<long>(stride))             \
                 : "memory")

// ---- 4-bit weights: byte products ----

// The tokens are the signed operand and the weights' nibbles the unsigned one (TDPBSUD), so a
// block of sums is [token][row], the order of y. A group's weights for 16 rows come from the packed
// words by one gather per word b of the group (the rows' words b side by side): its low nibbles are
// the elements 8b, 8b + 2, 8b + 4, 8b + 6 of each row and its high nibbles the odd ones, two rows
// of the byte products' operand. The tokens' bytes are permuted to match: within each word, the
// even elements first, then the odd ones (the vector kernel's order).

constexpr float byteSteps = 127.0f;
// Tokens per call of the products: each group's weights, gathered once, serve 256 tokens (with
// 128 a call, a 2,000-token prefill took about 4% longer); the call reads each token byte once.
constexpr int nibbleCallTokens = 256;
constexpr int callTiles = nibbleCallTokens / tileTokens;

// A tile of 16 tokens: per group, the 16 tokens' bytes of the group in the permuted order (one
// contiguous operand, which the caches fetch ahead far better than 16 rows a row of x apart), then
// per group the 16
// tokens' input scales as floats, then per group their sums of x (for the weights' biases).
size_t nibbleTileBytes(const WeightView& w) {
    return static_cast<size_t>(w.cols * tileTokens + 2 * (w.cols / w.groupSize) * tileTokens * 4);
}

// The rounding is the vector byte-product kernel's: each group of each token against its largest
// magnitude, to nearest with ties to even, so both give the same integer sums.
void quantiseTokens(const WeightView& w, const float* x, int64_t n, int64_t tile,
                    unsigned char* out) {
    const int64_t groups = w.cols / w.groupSize, gs = w.groupSize;
    __builtin_memset(out, 0, nibbleTileBytes(w));
    auto* scales = reinterpret_cast<float*>(out + w.cols * tileTokens);
    float* sums = scales + groups * tileTokens;
    // Gathers a word's even bytes into its first 4 bytes and its odd ones into the next 4.
    const __m128i order = _mm_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
    for (int64_t j = 0; j < tileTokens; ++j) {
        const int64_t t = tile * tileTokens + j;
        if (t >= n) break;
        const float* row = x + t * w.cols;
        unsigned char* bytes = out + j * gs;
        for (int64_t g = 0; g < groups; ++g) {
            const float* xg = row + g * gs;
            __m512 largest = _mm512_setzero_ps(), total = _mm512_setzero_ps();
            for (int64_t k = 0; k < gs; k += 16) {
                const __m512 v = _mm512_loadu_ps(xg + k);
                largest = _mm512_max_ps(largest, _mm512_abs_ps(v));
                total = _mm512_add_ps(total, v);
            }
            const float m = _mm512_reduce_max_ps(largest);
            // An all-zero group gets scale zero; a NaN or infinity still reaches the result
            // through the group's sum.
            const float scale = m > 0 && m <= __FLT_MAX__ ? m / byteSteps : 0.0f;
            const __m512 factor = _mm512_set1_ps(scale > 0 ? 1.0f / scale : 0.0f);
            scales[g * tileTokens + j] = scale;
            sums[g * tileTokens + j] = _mm512_reduce_add_ps(total);
            for (int64_t k = 0; k < gs; k += 16) {
                const __m512i steps =
                    _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(xg + k), factor));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + g * gs * tileTokens + k),
                                 _mm_shuffle_epi8(_mm512_cvtsepi32_epi8(steps), order));
            }
        }
    }
}

// Where the 32 rows of a panel keep their words and values within one super-block, relative to
// the panel's first row: a gather's offsets (bytes) for word 0 of group 0, the bytes from one word
// b to the next, and the offsets of the scales (biases follow at biasStep).
struct PanelOffsets {
    __m512i words[2], wordStep[2], values[2], biasStep[2];
    __mmask16 rows[2];
    int64_t at; // the panel's first row's super-block, from the weight's start
};

PanelOffsets panelOffsets(const WeightView& w, const NibbleChunks& layout, int64_t r, int64_t s) {
    alignas(64) int32_t words[panelRows], wordStep[panelRows], values[panelRows],
        biasStep[panelRows];
    PanelOffsets p;
    p.at = layout.chunk(r, s * groupLanes).at;
    unsigned live = 0;
    for (int64_t i = 0; i < panelRows; ++i) {
        const int64_t row = r + i;
        if (row >= w.rows) {
            words[i] = wordStep[i] = values[i] = biasStep[i] = 0;
            continue;
        }
        live |= 1u << i;
        const NibbleChunks::Chunk chunk = layout.chunk(row, s * groupLanes);
        const int64_t at = chunk.at - p.at, within = row % rowBlock;
        words[i] = static_cast<int32_t>(at + 4 * within * chunk.c);
        wordStep[i] = static_cast<int32_t>(4 * chunk.n * chunk.c);
        values[i] = static_cast<int32_t>(at + 4 * chunk.n * chunk.c * layout.wordsPerGroup +
                                         within * chunk.c * layout.valueBytes);
        biasStep[i] = static_cast<int32_t>(chunk.n * chunk.c * layout.valueBytes);
    }
    for (int h = 0; h < 2; ++h) {
        p.words[h] = _mm512_load_si512(words + 16 * h);
        p.wordStep[h] = _mm512_load_si512(wordStep + 16 * h);
        p.values[h] = _mm512_load_si512(values + 16 * h);
        p.biasStep[h] = _mm512_load_si512(biasStep + 16 * h);
        p.rows[h] = static_cast<__mmask16>(live >> (16 * h));
    }
    return p;
}

// 16 scales or biases of type T at the offsets (bytes from base) as floats, zero where the mask
// is off. Half-precision values are gathered as the 32 bits that end with them (so nothing past
// the last value is read; a value always has words before it).
template <DType T>
inline __m512 gatherValues(const unsigned char* base, __m512i offsets, __mmask16 mask) {
    if constexpr (T == DType::f32) {
        return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), mask, offsets, base, 1);
    } else {
        const __m512i high = _mm512_mask_i32gather_epi32(
            _mm512_setzero_si512(), mask, _mm512_sub_epi32(offsets, _mm512_set1_epi32(2)), base, 1);
        if constexpr (T == DType::bf16)
            return _mm512_castsi512_ps(_mm512_and_si512(high, _mm512_set1_epi32(-65536)));
        return _mm512_cvtph_ps(_mm512_cvtepi32_epi16(_mm512_srli_epi32(high, 16)));
    }
}

// Asks for the panel's words, scales and biases of super-block s (if any) ahead of their gathers:
// a super-block's gathers touch each of its lines many times, and the first of them would wait
// for memory.
void fetchAhead(const WeightView& w, const NibbleChunks& layout, int64_t r, int64_t rows,
                int64_t s) {
    if (s * groupLanes >= layout.groups) return;
    const auto* data = static_cast<const unsigned char*>(w.data);
    for (int64_t row = r; row < r + rows; row += rowBlock) {
        const NibbleChunks::Chunk chunk = layout.chunk(row, s * groupLanes);
        const int64_t bytes =
            chunk.n * chunk.c * (4 * layout.wordsPerGroup + 2 * layout.valueBytes);
        for (int64_t at = 0; at < bytes; at += 64)
            _mm_prefetch(reinterpret_cast<const char*>(data + chunk.at + at), _MM_HINT_T0);
    }
}

// Scratch of one call of the 4-bit products, on its thread's stack.
struct NibbleScratch {
    // One group of the panel's two blocks of 16 rows, as the byte products' operand.
    alignas(64) unsigned char weights[2][128 / 4][64];
    alignas(64) int32_t sums[2][4][tileTokens][tileRows]; // two pairs of token tiles
    // [token][row] of the call's tokens and the panel's rows.
    alignas(64) float totals[nibbleCallTokens][panelRows];
};

// Adds the block of sums of token tile `tile` and row block `block` of one group to the totals:
// scale x integer sum + bias x the group's sum of x, in the vector kernel's order.
inline void addGroup(const int32_t (*sums)[tileRows], float (*totals)[panelRows], int block,
                     __m512 scale, __m512 bias, const float* xScales, const float* xSums) {
    for (int j = 0; j < tileTokens; ++j) {
        float* total = totals[j] + block * tileRows;
        __m512 sum = _mm512_fmadd_ps(bias, _mm512_set1_ps(xSums[j]), _mm512_load_ps(total));
        sum = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_load_si512(sums[j])),
                              _mm512_mul_ps(scale, _mm512_set1_ps(xScales[j])), sum);
        _mm512_store_ps(total, sum);
    }
}

template <DType T>
void nibbleProducts(const WeightView& w, const unsigned char* tiles, int64_t n, int64_t tile0,
                    int64_t tile1, int64_t r0, int64_t r1, float* y) {
    const NibbleChunks layout = nibbleChunks(w);
    const int64_t gs = w.groupSize, groups = w.cols / gs, words = gs / 8;
    // Groups of 128 take two steps of 64 bytes; groups of 32 fill half a step.
    const int64_t step = minimum(gs, 64), steps = gs / step;
    const auto tileBytes = static_cast<int64_t>(nibbleTileBytes(w));
    const int64_t scaleOffset = w.cols * tileTokens;
    const int64_t sumOffset = scaleOffset + groups * tileTokens * 4;
    const auto* data = static_cast<const unsigned char*>(w.data);
    const __m512i nibbles = _mm512_set1_epi8(15);
    configureTiles(static_cast<int>(step), static_cast<int>(step / 4));
    NibbleScratch s;
    for (int64_t first = tile0; first < tile1; first += callTiles) {
        const int64_t count = minimum(callTiles, tile1 - first);
        const unsigned char* x = tiles + first * tileBytes;
        for (int64_t r = r0; r < r1; r += panelRows) {
            const int64_t rows = minimum(panelRows, r1 - r);
            const bool twoBlocks = rows > tileRows;
            for (int64_t i = 0; i < count * tileTokens; ++i)
                for (int h = 0; h < 2; ++h)
                    _mm512_store_ps(s.totals[i] + 16 * h, _mm512_setzero_ps());
            PanelOffsets offsets{};
            for (int64_t g = 0; g < groups; ++g) {
                const int64_t m = g % groupLanes;
                if (m == 0) {
                    offsets = panelOffsets(w, layout, r, g / groupLanes);
                    fetchAhead(w, layout, r, rows, g / groupLanes + 1);
                }
                const unsigned char* base = data + offsets.at;
                __m512 scale[2], bias[2];
                for (int h = 0; h < (twoBlocks ? 2 : 1); ++h) {
                    __m512i at = _mm512_add_epi32(offsets.words[h], _mm512_set1_epi32(4 * m));
                    for (int64_t b = 0; b < words; ++b) {
                        const __m512i packed = _mm512_mask_i32gather_epi32(
                            _mm512_setzero_si512(), offsets.rows[h], at, base, 1);
                        _mm512_store_si512(s.weights[h][2 * b], _mm512_and_si512(packed, nibbles));
                        _mm512_store_si512(s.weights[h][2 * b + 1],
                                           _mm512_and_si512(_mm512_srli_epi16(packed, 4), nibbles));
                        at = _mm512_add_epi32(at, offsets.wordStep[h]);
                    }
                    const __m512i values = _mm512_add_epi32(
                        offsets.values[h],
                        _mm512_set1_epi32(static_cast<int>(m * layout.valueBytes)));
                    scale[h] = gatherValues<T>(base, values, offsets.rows[h]);
                    bias[h] = gatherValues<T>(base, _mm512_add_epi32(values, offsets.biasStep[h]),
                                              offsets.rows[h]);
                }
                // The sums of a pair of token tiles are scaled while the tile units compute the
                // next pair's (from the other half of the sums): scaled at once, the stores of
                // the sums and the vector work waited for each other.
                auto scalePair = [&](int64_t pair) {
                    const int32_t(*sums)[tileTokens][tileRows] = s.sums[(pair / 2) % 2];
                    for (int t = 0; t < (count - pair > 1 ? 2 : 1); ++t) {
                        const unsigned char* tile = x + (pair + t) * tileBytes;
                        const auto* xScales =
                            reinterpret_cast<const float*>(tile + scaleOffset) + g * tileTokens;
                        const auto* xSums =
                            reinterpret_cast<const float*>(tile + sumOffset) + g * tileTokens;
                        float(*totals)[panelRows] = s.totals + (pair + t) * tileTokens;
                        for (int h = 0; h < (twoBlocks ? 2 : 1); ++h)
                            addGroup(sums[2 * t + h], totals, h, scale[h], bias[h], xScales, xSums);
                    }
                };
                for (int64_t pair = 0; pair < count; pair += 2) {
                    const bool twoTiles = count - pair > 1;
                    const unsigned char* a = x + pair * tileBytes + g * gs * tileTokens;
                    _tile_zero(4);
                    _tile_zero(5);
                    _tile_zero(6);
                    _tile_zero(7);
                    for (int64_t k = 0; k < steps; ++k) {
                        // Groups of up to 64 keep their weights in their tiles while the call's
                        // tokens pass; groups of 128 reload them (from the first-level cache).
                        if (pair == 0 || steps > 1) {
                            HALDIMERE_TILE_LOAD(2, s.weights[0][k * step / 4], 64);
                            if (twoBlocks) HALDIMERE_TILE_LOAD(3, s.weights[1][k * step / 4], 64);
                        }
                        HALDIMERE_TILE_LOAD(0, a + k * step, gs);
                        _tile_dpbsud(4, 0, 2);
                        if (twoBlocks) _tile_dpbsud(5, 0, 3);
                        if (twoTiles) {
                            HALDIMERE_TILE_LOAD(1, a + tileBytes + k * step, gs);
                            _tile_dpbsud(6, 1, 2);
                            if (twoBlocks) _tile_dpbsud(7, 1, 3);
                        }
                    }
                    int32_t(*sums)[tileTokens][tileRows] = s.sums[(pair / 2) % 2];
                    _tile_stored(4, sums[0], 64);
                    _tile_stored(5, sums[1], 64);
                    _tile_stored(6, sums[2], 64);
                    _tile_stored(7, sums[3], 64);
                    if (pair > 0) scalePair(pair - 2);
                }
                scalePair((count - 1) / 2 * 2);
            }
            const __mmask16 lanes[2] = {static_cast<__mmask16>(offsets.rows[0]),
                                        static_cast<__mmask16>(offsets.rows[1])};
            // Whole lines of y go to memory directly: written once and read back only by the
            // next step, they would first be fetched for nothing (y is often 40 MB).
            const bool stream =
                rows == panelRows && (reinterpret_cast<uintptr_t>(y + r) | (w.rows * 4)) % 64 == 0;
            for (int64_t j = 0; j < count * tileTokens; ++j) {
                const int64_t token = first * tileTokens + j;
                if (token >= n) break;
                float* out = y + token * w.rows + r;
                if (stream) {
                    _mm512_stream_ps(out, _mm512_load_ps(s.totals[j]));
                    _mm512_stream_ps(out + 16, _mm512_load_ps(s.totals[j] + 16));
                    continue;
                }
                _mm512_mask_storeu_ps(out, lanes[0], _mm512_load_ps(s.totals[j]));
                if (twoBlocks)
                    _mm512_mask_storeu_ps(out + 16, lanes[1], _mm512_load_ps(s.totals[j] + 16));
            }
        }
    }
    // Streamed stores are ordered before the pool hears that the call is done.
    _mm_sfence();
    _tile_release();
}

void nibbleProductsAmx(const WeightView& w, const unsigned char* tiles, int64_t n, int64_t tile0,
                       int64_t tile1, int64_t r0, int64_t r1, float* y) {
    switch (w.scaleType) {
    case DType::f32:
        return nibbleProducts<DType::f32>(w, tiles, n, tile0, tile1, r0, r1, y);
    case DType::f16:
        return nibbleProducts<DType::f16>(w, tiles, n, tile0, tile1, r0, r1, y);
    default:
        return nibbleProducts<DType::bf16>(w, tiles, n, tile0, tile1, r0, r1, y);
    }
}

// ---- BF16 weights: pair products ----

// Columns of one pair-product step: 32 BF16 values of a row, 64 bytes.
constexpr int64_t stepCols = 32;

inline int64_t stepCount(const WeightView& w) {
    return (w.cols + stepCols - 1) / stepCols;
}

// A tile of 16 tokens rounded to BF16: per step of 32 columns, 16 rows of 64 bytes, row q holding
// for each token (4 bytes apiece) its elements 2q and 2q + 1 of the step; zero past the columns
// and past n.
size_t bf16TileBytes(const WeightView& w) {
    return static_cast<size_t>(stepCount(w) * tileRows * 64);
}

inline __mmask16 firstLanes(int64_t count) {
    return count >= 16 ? 0xffff : count <= 0 ? 0 : static_cast<__mmask16>((1u << count) - 1);
}

void roundTokens(const WeightView& w, const float* x, int64_t n, int64_t tile, unsigned char* out) {
    const int64_t steps = stepCount(w);
    __builtin_memset(out, 0, bf16TileBytes(w));
    // Pair q of a token goes to row q: 64 bytes apart.
    const __m512i rowOffsets =
        _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                           _mm512_set1_epi32(64));
    for (int64_t j = 0; j < tileTokens; ++j) {
        const int64_t t = tile * tileTokens + j;
        if (t >= n) break;
        const float* row = x + t * w.cols;
        for (int64_t s = 0; s < steps; ++s) {
            const int64_t k = s * stepCols, left = w.cols - k;
            const __m512 low = _mm512_maskz_loadu_ps(firstLanes(left), row + k);
            const __m512 high = _mm512_maskz_loadu_ps(firstLanes(left - 16), row + k + 16);
            // To nearest, ties to even, as the vector pair products and the scalar twin round.
            const auto pairs = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(high, low));
            _mm512_i32scatter_epi32(out + s * tileRows * 64 + j * 4, rowOffsets, pairs, 1);
        }
    }
}

// Copies rows [0, rows) of columns [k, k + 32) (fewer at the end of a row) of a BF16 weight into
// a 16 x 64-byte block, zero elsewhere, for the blocks whose rows or columns a tile load would
// overrun.
void copyEdge(const unsigned char* data, int64_t stride, int64_t rows, int64_t columns,
              unsigned char* out) {
    __builtin_memset(out, 0, tileRows * 64);
    for (int64_t i = 0; i < rows; ++i)
        __builtin_memcpy(out + i * 64, data + i * stride, static_cast<size_t>(columns * 2));
}

// Tokens per call of the BF16 products, and columns per pass over them: each pass's weights (32
// rows x 512 columns, 32 KB) come from memory once for all the call's 256 tokens, whose part of
// the pass (256 KB) stays in the second-level cache. With 64 tokens a call, every weight was read
// from memory 31 times over a 2,000-token prompt, and the tile loads waited for it.
constexpr int bf16CallTokens = 256;
constexpr int bf16CallPairs = bf16CallTokens / tileTokens / 2;
constexpr int64_t passSteps = 512 / stepCols;

// The weights are the first operand, read in place (16 rows of 32 values, a row's stride apart),
// and the tokens the second; a block of sums is [row][token], kept between the passes.
void bf16ProductsAmx(const WeightView& w, const unsigned char* tiles, int64_t n, int64_t tile0,
                     int64_t tile1, int64_t r0, int64_t r1, float* y) {
    const int64_t steps = stepCount(w), wholeSteps = w.cols / stepCols, stride = w.cols * 2;
    const auto tileBytes = static_cast<int64_t>(bf16TileBytes(w));
    const auto* data = static_cast<const unsigned char*>(w.data);
    configureTiles(64, tileRows);
    alignas(64) unsigned char edges[2][tileRows * 64];
    alignas(64) float sums[bf16CallPairs][4][tileRows][tileTokens];
    // A token's sums of 16 rows lie a row of sums (16 floats) apart.
    const __m512i column =
        _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                           _mm512_set1_epi32(tileTokens));
    for (int64_t first = tile0; first < tile1; first += 2 * bf16CallPairs) {
        const int64_t count = minimum(2 * bf16CallPairs, tile1 - first);
        for (int64_t r = r0; r < r1; r += panelRows) {
            const int64_t rows = minimum(panelRows, r1 - r);
            const int64_t blockRows[2] = {minimum(tileRows, rows), rows - minimum(tileRows, rows)};
            const bool twoBlocks = blockRows[1] > 0;
            for (int64_t s0 = 0; s0 < steps; s0 += passSteps) {
                const int64_t s1 = minimum(steps, s0 + passSteps);
                for (int64_t pair = 0; 2 * pair < count; ++pair) {
                    const bool twoTiles = count - 2 * pair > 1;
                    const unsigned char* x = tiles + (first + 2 * pair) * tileBytes;
                    float(*kept)[tileRows][tileTokens] = sums[pair];
                    if (s0 == 0) {
                        _tile_zero(4);
                        _tile_zero(5);
                        _tile_zero(6);
                        _tile_zero(7);
                    } else {
                        HALDIMERE_TILE_LOAD(4, kept[0], 64);
                        HALDIMERE_TILE_LOAD(5, kept[1], 64);
                        HALDIMERE_TILE_LOAD(6, kept[2], 64);
                        HALDIMERE_TILE_LOAD(7, kept[3], 64);
                    }
                    for (int64_t s = s0; s < s1; ++s) {
                        const unsigned char* at = data + r * stride + s * 64;
                        const int64_t columns = minimum(stepCols, w.cols - s * stepCols);
                        if (s < wholeSteps && blockRows[0] == tileRows) {
                            HALDIMERE_TILE_LOAD(0, at, stride);
                        } else {
                            copyEdge(at, stride, blockRows[0], columns, edges[0]);
                            HALDIMERE_TILE_LOAD(0, edges[0], 64);
                        }
                        HALDIMERE_TILE_LOAD(2, x + s * tileRows * 64, 64);
                        _tile_dpbf16ps(4, 0, 2);
                        if (twoTiles) {
                            HALDIMERE_TILE_LOAD(3, x + tileBytes + s * tileRows * 64, 64);
                            _tile_dpbf16ps(5, 0, 3);
                        }
                        if (twoBlocks) {
                            if (s < wholeSteps && blockRows[1] == tileRows) {
                                HALDIMERE_TILE_LOAD(1, at + tileRows * stride, stride);
                            } else {
                                copyEdge(at + tileRows * stride, stride, blockRows[1], columns,
                                         edges[1]);
                                HALDIMERE_TILE_LOAD(1, edges[1], 64);
                            }
                            _tile_dpbf16ps(6, 1, 2);
                            if (twoTiles) _tile_dpbf16ps(7, 1, 3);
                        }
                    }
                    _tile_stored(4, kept[0], 64);
                    _tile_stored(5, kept[1], 64);
                    _tile_stored(6, kept[2], 64);
                    _tile_stored(7, kept[3], 64);
                }
            }
            // Each token's sums of a block's rows, gathered down a column of the block; whole
            // lines straight to memory, as the 4-bit products write them.
            const bool stream =
                rows == panelRows && (reinterpret_cast<uintptr_t>(y + r) | (w.rows * 4)) % 64 == 0;
            for (int64_t t = 0; t < count; ++t) {
                for (int64_t j = 0; j < tileTokens; ++j) {
                    const int64_t token = (first + t) * tileTokens + j;
                    if (token >= n) break;
                    float* out = y + token * w.rows + r;
                    for (int h = 0; h < (twoBlocks ? 2 : 1); ++h) {
                        const float* block = &sums[t / 2][2 * h + t % 2][0][j];
                        const __m512 values = _mm512_i32gather_ps(column, block, 4);
                        if (stream) {
                            _mm512_stream_ps(out + h * tileRows, values);
                        } else {
                            _mm512_mask_storeu_ps(out + h * tileRows, firstLanes(blockRows[h]),
                                                  values);
                        }
                    }
                }
            }
        }
    }
    _mm_sfence();
    _tile_release();
}

} // namespace

TiledProducts amxNibblePrefill() {
    return {tileTokens, nibbleTileBytes, quantiseTokens, nibbleProductsAmx, nibbleCallTokens};
}

TiledProducts amxBf16Prefill() {
    return {tileTokens, bf16TileBytes, roundTokens, bf16ProductsAmx, bf16CallTokens};
}

} // namespace haldimere::runtime::kernels
