// The model runtime's numeric kernels: products of activations with the weight forms the loader
// reads (plain F32/F16/BF16 and group-wise affine 4- and 8-bit), causal attention over an F16 key
// and value cache, the forward pass's elementwise steps, and the half-precision conversions. Each
// kernel has a scalar generic twin and SIMD paths chosen once from the CPU's features (see
// Cpu.h); work runs on the shared ThreadPool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace haldimere::runtime::kernels {

enum class DType { f32, f16, bf16 };

// A linear layer's weight as stored in the model files: logical [rows = out features, cols = in
// features], row-major, possibly unaligned (read with memcpy / unaligned loads).
struct WeightView {
    DType type = DType::f32; // plain weights: element type; quantised: unused
    int bits = 0;            // 0 = plain float; 4 or 8 = group-wise affine (data = packed U32
                             // words, element k of a row in word k/(32/bits), shift
                             // (k%(32/bits))*bits)
    int groupSize = 0;       // 32, 64 or 128 when quantised
    const void* data = nullptr;
    // [rows][cols/groupSize] in scaleType (w = scale*q + bias); a packed matrix keeps them among
    // its words instead (NibbleChunks), and these are null.
    const void* scales = nullptr;
    const void* biases = nullptr;
    DType scaleType = DType::bf16;
    int64_t rows = 0, cols = 0;
};

// A packed matrix keeps the words of a quantised weight (a 4-bit word holds 8 elements, an 8-bit
// word 4) in blocks of rowBlock rows, and a row's words in super-blocks of groupLanes groups. A
// block of n rows (n = min(rowBlock, rows - 4q) for block q) stores, super-block by super-block,
// word b of each of its rows' groups together: for super-block s with c = min(groupLanes, groups -
// 16s) groups, word b of group 16s + m of the block's row i is word (b n + i) c + m of that
// super-block, which starts n 16 s (words per group) words into the block. So a vector lane stays
// with one group while the words of the group go by (its integer sums need converting and scaling
// once per group, not once per word). After a super-block's words come the scales of its groups,
// row by row (row i's scale of group 16s + m is value i c + m), then their biases in the same
// order. So the rows that decode reads together, with their scales and biases, are one sequential
// stream of memory. Inside a 4-bit word b, element 8b + j stays at bit 4j; inside an 8-bit one,
// element 4b + j is byte j.
constexpr int64_t groupLanes = 16;
constexpr int64_t rowBlock = 4;

// The shape of a packed quantised matrix, and where its super-blocks lie.
struct NibbleChunks {
    int64_t rows, groups, wordsPerGroup, valueBytes;

    // A super-block: its byte offset, its block's row count n and its group count c.
    struct Chunk {
        int64_t at, n, c;
    };
    // The super-block that holds group g of row r.
    Chunk chunk(int64_t r, int64_t g) const {
        const int64_t q = r / rowBlock, s = g / groupLanes;
        const int64_t n = rows - q * rowBlock < rowBlock ? rows - q * rowBlock : rowBlock;
        const int64_t c =
            groups - s * groupLanes < groupLanes ? groups - s * groupLanes : groupLanes;
        return {(q * rowBlock * groups + n * s * groupLanes) * (4 * wordsPerGroup + 2 * valueBytes),
                n, c};
    }
    // Byte offset of word b of group g of row r.
    int64_t word(int64_t r, int64_t g, int64_t b) const {
        const Chunk k = chunk(r, g);
        return k.at + 4 * ((b * k.n + r % rowBlock) * k.c + g % groupLanes);
    }
    // Byte offset of the scale (or the bias) of group g of row r.
    int64_t value(int64_t r, int64_t g, bool bias) const {
        const Chunk k = chunk(r, g);
        return k.at + 4 * k.n * k.c * wordsPerGroup +
               ((bias ? k.n * k.c : 0) + (r % rowBlock) * k.c + g % groupLanes) * valueBytes;
    }
    // Bytes of the whole matrix.
    int64_t bytes() const { return rows * groups * (4 * wordsPerGroup + 2 * valueBytes); }
};

// Unmaps memory from mapLarge (a packed matrix's own words, a cache's keys and values).
struct UnmapWords {
    size_t bytes = 0;
    void operator()(void* words) const;
};

// Zeroed memory of its own for bytes, page-aligned; from 2 MiB on it starts on a 2 MiB boundary
// and asks for large pages: a fault per 2 MiB instead of per 4 KiB, and far fewer address
// translations for a reader that streams through it. Throws std::bad_alloc when none is left.
std::unique_ptr<void, UnmapWords> mapLarge(size_t bytes);

// A weight prepared for the kernels, in memory of its own (a loader can then let the file's copy
// go): quantised words, scales and biases in the packed order (NibbleChunks), plain rows as they
// are.
class PackedMatrix {
  public:
    // Checks the view's shape (asserts; a loader validates files before it gets here).
    static PackedMatrix pack(const WeightView& w);

    PackedMatrix() = default;
    PackedMatrix(PackedMatrix&&) noexcept = default;
    PackedMatrix& operator=(PackedMatrix&&) noexcept = default;
    PackedMatrix(const PackedMatrix&) = delete;
    PackedMatrix& operator=(const PackedMatrix&) = delete;

    int64_t rows() const { return view_.rows; }
    int64_t cols() const { return view_.cols; }
    // One dequantised row (embedding lookup); out holds cols() floats.
    void row(int64_t r, float* out) const;
    // The rows ids[0..count) into out ([count][cols()]), split over the pool when there are many.
    void rows(const int* ids, int64_t count, float* out) const;
    // Bytes read by one full product (weights, scales and biases), for benchmarks.
    size_t bytes() const;
    const WeightView& view() const { return view_; }

  private:
    WeightView view_;
    // The copy of the weight, mapped directly so that it goes back to the system with the matrix
    // (a heap would keep it for later allocations).
    std::unique_ptr<void, UnmapWords> words_;
};

// y[n][rows] = x[n][cols] . W^T, on the shared thread pool. n = 1 is decode, n > 1 prefill.
// x and y must not overlap. The SIMD paths' decode products (a few tokens) of 4-bit and 8-bit
// weights round each group of x to 16-bit integer steps of its largest magnitude (an error of at
// most 1.5e-5 of it, far below the half-precision cache's rounding). From 16 tokens on, 4-bit and
// 8-bit products round each group of each token to signed bytes instead (at most 1/254 of the
// group's largest magnitude per element) where the path multiplies bytes, and 4-bit ones also
// where it has the tile units on (amxTiles(), Cpu.h); BF16 products round x to BF16 where the tile
// units or bf16PairProducts() are on; the scalar twin does the same. Everything else is float.
void matmul(const PackedMatrix& w, const float* x, int64_t n, float* y);

// One of several products of the same input: y[n][matrix->rows()] = x . W^T.
struct Product {
    const PackedMatrix* matrix;
    float* y;
};
// The products of one input (a layer's q, k and v; gate and up) as one run on the pool: the
// input is prepared once and the rows of all the matrices are handed out together, which saves
// the pool's start and end per matrix (a decode step makes many). The matrices all have x's
// columns; no output overlaps x or another output.
void matmul(std::span<const Product> products, const float* x, int64_t n);

// Whether prefill products may round their input for the processor's dot products (as matmul
// above says), or keep it in float: the sentence encoder's vectors are held to a float reference
// and keep it.
enum class PrefillInput { rounded, floats };
void matmul(std::span<const Product> products, const float* x, int64_t n, PrefillInput input);

// Keys are cached in tiles of keyTile positions, each tile [headDim][keyTile], so that
// attention reads a head-dimension element of a tile's keys as one vector without transposing;
// values are [position][headDim]. Capacities are multiples of keyTile.
constexpr int64_t keyTile = 16;
// Index of element e of the key at position within one kv head's part of the cache.
inline int64_t keyIndex(int64_t position, int e, int headDim) {
    return (position / keyTile) * keyTile * headDim + int64_t{e} * keyTile + position % keyTile;
}

// Causal attention for n new query rows at positions start..start+n-1. Cache layout per layer:
// k and v are F16 (uint16_t) [nKvHeads][capacity x headDim], keys tiled (keyIndex), values
// [position][headDim]; positions 0..start+n-1 are filled; capacity is a multiple of keyTile.
// q and out are [n][nHeads][headDim]; query head h uses kv head h / (nHeads / nKvHeads).
// Scores and weighted values are float sums; from 16 query rows on, with head sizes that are
// multiples of 32, where bf16PairProducts() is on (Cpu.h) and the path has the pair products,
// they multiply BF16 pairs instead: the queries, keys and values are rounded to BF16 (F16 keeps
// 11 significant bits, BF16 8), and so are the softmax weights, which are normalised by the sum
// of their rounded values (each output moves by at most 2^-8 of the weighted spread of the
// values about it, besides the inputs' rounding). Decode, a few rows, and other head sizes stay
// float.
void attention(const float* q, const uint16_t* k, const uint16_t* v, int64_t capacity,
               int64_t start, int64_t n, int nHeads, int nKvHeads, int headDim, float scale,
               float* out);

// The elementwise steps of the forward pass. Many rows (prefill) are split over the shared pool;
// a single row (decode) runs on the calling thread, which is cheaper than waking the pool.

// out = x * rsqrt(mean(x²) + eps) * weight for `rows` rows of `size` floats; out may equal x.
void rmsNorm(const float* x, const float* weight, int64_t rows, int64_t size, double eps,
             float* out);
// x += y over count floats.
void addInto(float* x, const float* y, int64_t count);
// Adds the `width` floats of bias to each of the `rows` rows of y.
void addBias(float* y, const float* bias, int64_t rows, int64_t width);
// out = silu(gate) * up = gate / (1 + e^-gate) * up over count floats; out may equal gate or up.
void swiGlu(const float* gate, const float* up, int64_t count, float* out);
// Rotates `rows` rows of `heads` heads ([rows][heads][headDim]) in place, the rotate-half way:
// element i turns with element i + headDim/2 by the angle whose cosine and sine are entry i of
// the row's headDim/2 values in cosines and sines ([rows][headDim/2]).
void rope(float* x, int64_t rows, int heads, int headDim, const float* cosines, const float* sines);
// Stores `rows` rows of `heads` heads ([rows][heads][headDim]) as halves (as floatToHalf) into a
// cache laid out [heads][capacity][headDim], row r at position start + r (the values).
void storeHalves(const float* x, int64_t rows, int heads, int headDim, int64_t capacity,
                 int64_t start, uint16_t* cache);
// The same into a key cache, whose heads are laid out in tiles (keyIndex).
void storeKeys(const float* x, int64_t rows, int heads, int headDim, int64_t capacity,
               int64_t start, uint16_t* cache);

// IEEE half conversions round to nearest even; bf16 is the upper half of an F32.
uint16_t floatToHalf(float value);
float halfToFloat(uint16_t value);
float bf16ToFloat(uint16_t value);

} // namespace haldimere::runtime::kernels
