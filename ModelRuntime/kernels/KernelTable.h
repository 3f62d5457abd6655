// The kernels' internal dispatch table: one entry per kernel, filled by each instruction-set
// file (generic, AVX2, AVX-512) and chosen once from the CPU's features. Only kernel sources
// include this header.
#pragma once

#include "ModelRuntime/kernels/Kernels.h"

#include <cstddef>
#include <cstdint>

namespace haldimere::runtime::kernels {

// One attention call's operands (see attention() in Kernels.h).
struct AttentionProblem {
    const float* q;
    const uint16_t* k;
    const uint16_t* v;
    int64_t capacity, start, n;
    int nHeads, nKvHeads, headDim;
    float scale;
    float* out;
};

struct KeyRange {
    int64_t begin, end;
};

// A prefill product over tokens prepared once per product list: prepareTiles writes the tokens of
// tile `tile` (tokenTile of them, zero past n) into tileBytes(w) bytes, in a form that depends on
// w's group size and columns only; products then computes y for the tiles [tile0, tile1) and the
// rows [r0, r1). The front hands it chunkTokens tokens (whole tiles) of panelRows rows at a time.
struct TiledProducts {
    int tokenTile = 0;
    size_t (*tileBytes)(const WeightView& w) = nullptr;
    void (*prepareTiles)(const WeightView& w, const float* x, int64_t n, int64_t tile,
                         unsigned char* out) = nullptr;
    void (*products)(const WeightView& w, const unsigned char* tiles, int64_t n, int64_t tile0,
                     int64_t tile1, int64_t r0, int64_t r1, float* y) = nullptr;
    int chunkTokens = 64;
    // Whole blocks of the packed order (NibbleChunks) for quantised weights.
    int panelRows = 32;
};

// Attention for query rows [i0, i1) of the query heads that share kv head kvHead, over keys
// [keys.begin, keys.end) (further limited by causality), with scratchFloats(p) floats of scratch:
// at most one block of scores per call. Without partial, the rows' outputs are written to p.out;
// with it, the unnormalised state of each (query head of the group, row) goes there as [running
// maximum, sum of weights, headDim weighted values], to be merged with the other key ranges' (a row
// that sees no key of the range gets -inf and 0).
struct AttentionKernel {
    size_t (*scratchFloats)(const AttentionProblem& p) = nullptr;
    void (*rows)(const AttentionProblem& p, int kvHead, int64_t i0, int64_t i1, KeyRange keys,
                 float* scratch, float* partial) = nullptr;
};

struct KernelTable {
    // Decode product (also used for a few tokens at once). prepareInput turns one input row into
    // the form decodeRows reads (e.g. rounded to integers and permuted for the packed nibbles,
    // followed by the per-group sums of x for quantised weights), into inputFloats(w) floats
    // (whatever their type); decodeRows then computes y[r] for r in [r0, r1). The prepared form
    // depends on w's bits, group size and columns only: products of one input whose weights
    // agree in these share it. prepareInput prepares the part of the elements [k0, k1) of x
    // (multiples of the group size for quantised weights), so that threads can share the work;
    // the part that ends at w.cols also writes the padding after the last group.
    size_t (*inputFloats)(const WeightView& w);
    void (*prepareInput)(const WeightView& w, const float* x, int64_t k0, int64_t k1,
                         float* prepared);
    // threads: how many threads compute products at the same time (how far ahead reads go).
    void (*decodeRows)(const WeightView& w, const float* prepared, int64_t r0, int64_t r1, float* y,
                       int threads);

    // Prefill product, blocked; null where the path has none (then decodeRows serves each
    // token). x is first packed one block of gemmTokens tokens at a time ([cols][gemmTokens],
    // zero-padded past n); gemmPanel then computes y for tokens [t0, t1) (whole blocks but the
    // last) and rows [r0, r1) over columns [k0, k1) (k0 a multiple of gemmColumns), with
    // gemmScratchFloats(w) floats of scratch, adding to y when accumulate is set.
    int gemmTokens = 0;
    int64_t gemmColumns = 0;
    void (*packTokens)(const float* x, int64_t n, int64_t cols, int64_t block,
                       float* packed) = nullptr;
    size_t (*gemmScratchFloats)(const WeightView& w, int64_t tokenBlocks) = nullptr;
    void (*gemmPanel)(const WeightView& w, const float* packed, int64_t n, int64_t blockBegin,
                      int64_t blockEnd, int64_t r0, int64_t r1, int64_t k0, int64_t k1,
                      bool accumulate, float* y, float* scratch) = nullptr;

    // Prefill products that first prepare the tokens in tiles: 4-bit and 8-bit weights in
    // integers (the tokens rounded to signed bytes per group), BF16 weights by BF16 pair products
    // (the tokens rounded to BF16); empty where the path has none.
    TiledProducts nibblePrefill, bytePrefill, bf16Prefill;
    // The same products on the tile units (AMX), where the CPU has them and amxTiles() is on.
    TiledProducts amxNibblePrefill, amxBf16Prefill;

    AttentionKernel attention;
    // The same for prefill (many query rows) by BF16 pair products: queries, keys, values and
    // softmax weights rounded to BF16, sums in float; for head sizes that are multiples of 32.
    // Null where the path has none.
    AttentionKernel pairAttention;

    // Elementwise steps of the forward pass over a part of their rows; the front splits the
    // rows over the pool (see Kernels.h for what each computes).
    void (*rmsNormRows)(const float* x, const float* weight, int64_t rows, int64_t size, double eps,
                        float* out);
    void (*addInto)(float* x, const float* y, int64_t count);
    void (*swiGlu)(const float* gate, const float* up, int64_t count, float* out);
    void (*toHalves)(const float* x, int64_t count, uint16_t* out);
    // Rows of `heads` heads, each rotated by its row's headDim/2 cosines and sines.
    void (*rotateRows)(float* x, int64_t rows, int heads, int headDim, const float* cosines,
                       const float* sines);
};

const KernelTable& genericKernels();
const KernelTable& avx2Kernels();
const KernelTable& avx2VnniKernels();
const KernelTable& avx512Kernels();
// The BF16 prefill products with AVX512-BF16 pair products, for the AVX-512 table where the CPU has
// them, and whether they do more products per second than float multiply-adds (timed, a fraction of
// a millisecond).
TiledProducts avx512Bf16Prefill();
bool bf16PairsOutpaceFma();
// Fills the table's prefill attention by AVX512-BF16 pair products.
void avx512Bf16Attention(KernelTable& table);
// The 4-bit and BF16 prefill on the tile units (AMX-INT8, AMX-BF16), for the AVX-512 table where
// the CPU has them (Cpu.h).
TiledProducts amxNibblePrefill();
TiledProducts amxBf16Prefill();

// The table of the active path (Cpu.h).
const KernelTable& activeKernels();

// Helpers shared by the kernel files. They are static so that each instruction-set file keeps its
// own copy: an inline function compiled with AVX-512 must never be picked for the generic path.

// Element index of a scale or bias array (or a plain weight) in its type; data may be unaligned.
static inline float loadElement(const void* base, DType type, int64_t index) {
    const auto* bytes = static_cast<const unsigned char*>(base);
    if (type == DType::f32) {
        float value;
        __builtin_memcpy(&value, bytes + index * 4, 4);
        return value;
    }
    uint16_t half;
    __builtin_memcpy(&half, bytes + index * 2, 2);
    return type == DType::f16 ? halfToFloat(half) : bf16ToFloat(half);
}

// Bytes of one element of a float type.
static constexpr int64_t elementBytes(DType type) {
    return type == DType::f32 ? 4 : 2;
}

// Bytes of one stored row of the weight's data.
static inline int64_t rowBytes(const WeightView& w) {
    if (w.bits != 0) return w.cols * w.bits / 8;
    return w.cols * elementBytes(w.type);
}

// Bytes of a quantised weight's scales (and as many of its biases).
static inline int64_t groupValueBytes(const WeightView& w) {
    return w.rows * (w.cols / w.groupSize) * elementBytes(w.scaleType);
}

// The layout of a packed quantised weight (4-bit words of 8 elements, 8-bit words of 4).
static inline NibbleChunks nibbleChunks(const WeightView& w) {
    return {w.rows, w.cols / w.groupSize, w.groupSize * w.bits / 32, elementBytes(w.scaleType)};
}

// Bytes a row takes in memory, on average over its block for a packed quantised weight (whose
// scales and biases lie among its words).
static inline int64_t streamRowBytes(const WeightView& w) {
    if (w.bits != 0) return rowBytes(w) + 2 * (w.cols / w.groupSize) * elementBytes(w.scaleType);
    return rowBytes(w);
}

// Element k of row r of a packed quantised matrix (its words in the packed order).
static inline unsigned quantisedElement(const WeightView& w, int64_t r, int64_t k) {
    const auto* data = static_cast<const unsigned char*>(w.data);
    const int64_t perWord = 32 / w.bits;
    const int64_t at = nibbleChunks(w).word(r, k / w.groupSize, (k % w.groupSize) / perWord);
    if (w.bits == 8) return data[at + k % 4];
    return (data[at + (k % 8) / 2] >> ((k & 1) * 4)) & 15u;
}

// The scale (or the bias) of group g of row r of a packed quantised matrix.
static inline float groupValue(const WeightView& w, int64_t r, int64_t g, bool bias) {
    return loadElement(static_cast<const unsigned char*>(w.data) +
                           nibbleChunks(w).value(r, g, bias),
                       w.scaleType, 0);
}

} // namespace haldimere::runtime::kernels
