// The kernels' front: weight preparation, the half conversions, and the products and attention
// split over the shared thread pool and sent to the active instruction set's table.
#include "ModelRuntime/kernels/Kernels.h"

#include "ModelRuntime/kernels/Cpu.h"
#include "ModelRuntime/kernels/KernelTable.h"
#include "ModelRuntime/kernels/Scheduling.h"
#include "ModelRuntime/kernels/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace haldimere::runtime::kernels {

uint16_t floatToHalf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t exponent = (bits >> 23) & 0xffu;
    uint32_t mantissa = bits & 0x7fffffu;
    if (exponent == 0xff) { // infinity stays infinity; NaN stays a (quiet) NaN
        return static_cast<uint16_t>(sign | 0x7c00u | (mantissa ? 0x200u | (mantissa >> 13) : 0));
    }
    const int halfExponent = static_cast<int>(exponent) - 127 + 15;
    if (halfExponent >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
    if (halfExponent <= 0) {
        if (halfExponent < -10) return static_cast<uint16_t>(sign); // rounds to zero
        mantissa |= 0x800000u;
        const int shift = 14 - halfExponent;
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1);
        const uint32_t midpoint = 1u << (shift - 1);
        if (rest > midpoint || (rest == midpoint && (half & 1u))) ++half;
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = (static_cast<uint32_t>(halfExponent) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half; // may carry into infinity
    return static_cast<uint16_t>(sign | half);
}

float halfToFloat(uint16_t value) {
    const uint32_t sign = static_cast<uint32_t>(value & 0x8000u) << 16;
    const uint32_t exponent = (value >> 10) & 0x1fu;
    uint32_t mantissa = value & 0x3ffu;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else { // subnormal: normalise
        int shift = 0;
        while (!(mantissa & 0x400u)) {
            mantissa <<= 1;
            ++shift;
        }
        bits = sign | (static_cast<uint32_t>(113 - shift) << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float result;
    std::memcpy(&result, &bits, 4);
    return result;
}

float bf16ToFloat(uint16_t value) {
    const uint32_t bits = static_cast<uint32_t>(value) << 16;
    float result;
    std::memcpy(&result, &bits, 4);
    return result;
}

namespace {

// Copies the rows [r0, r1) of a quantised weight, its words in the files' order and its scales
// and biases, into the packed order at out (NibbleChunks).
void packWords(const WeightView& w, int64_t r0, int64_t r1, unsigned char* out) {
    const NibbleChunks layout = nibbleChunks(w);
    const int64_t rowWords = w.cols * w.bits / 32, groups = layout.groups,
                  wordsPerGroup = layout.wordsPerGroup;
    const int64_t valueBytes = layout.valueBytes;
    for (int64_t r = r0; r < r1; ++r) {
        const auto* row = static_cast<const unsigned char*>(w.data) + r * rowWords * 4;
        const int64_t i = r % rowBlock;
        for (int64_t g0 = 0; g0 < groups; g0 += groupLanes) {
            const auto [at, n, c] = layout.chunk(r, g0);
            unsigned char* chunk = out + at;
            unsigned char* scales = chunk + 4 * n * c * wordsPerGroup + i * c * valueBytes;
            for (int64_t b = 0; b < wordsPerGroup; ++b) {
                unsigned char* target = chunk + 4 * (b * n + i) * c;
                for (int64_t m = 0; m < c; ++m)
                    std::memcpy(target + 4 * m, row + ((g0 + m) * wordsPerGroup + b) * 4, 4);
            }
            for (int64_t m = 0; m < c; ++m) {
                const int64_t index = (r * groups + g0 + m) * valueBytes;
                std::memcpy(scales + m * valueBytes,
                            static_cast<const unsigned char*>(w.scales) + index, valueBytes);
                std::memcpy(scales + (n * c + m) * valueBytes,
                            static_cast<const unsigned char*>(w.biases) + index, valueBytes);
            }
        }
    }
}

} // namespace

PackedMatrix PackedMatrix::pack(const WeightView& w) {
    assert(w.data && w.rows >= 0 && w.cols >= 0);
    assert(w.bits == 0 ||
           ((w.bits == 4 || w.bits == 8) && w.groupSize > 0 && w.cols % w.groupSize == 0 &&
            w.groupSize % 32 == 0 && w.scales && w.biases));
    PackedMatrix packed;
    packed.view_ = w;
    if (w.bits != 0 && w.rows > 0 && w.cols > 0) {
        std::unique_ptr<void, UnmapWords> owned =
            mapLarge(static_cast<size_t>(nibbleChunks(w).bytes()));
        auto* memory = static_cast<unsigned char*>(owned.get());
        // Rows by whole blocks: a block's super-blocks interleave its rows' words.
        const int64_t blocks = (w.rows + rowBlock - 1) / rowBlock;
        ThreadPool::shared().run(threadsFor(w.rows * w.cols), [&](int ith, int nth) {
            packWords(w, std::min(w.rows, blocks * ith / nth * rowBlock),
                      std::min(w.rows, blocks * (ith + 1) / nth * rowBlock), memory);
        });
        packed.view_.data = memory;
        packed.view_.scales = nullptr;
        packed.view_.biases = nullptr;
        packed.words_ = std::move(owned);
    } else if (w.bits == 0 && w.rows > 0 && w.cols > 0) {
        // Plain rows as they are, but on large pages: from a file's mapping (small pages), decode
        // products read them 5-12% slower, the hardware's prefetching stopping at every page.
        const auto stride = static_cast<size_t>(rowBytes(w));
        std::unique_ptr<void, UnmapWords> owned = mapLarge(stride * static_cast<size_t>(w.rows));
        auto* memory = static_cast<unsigned char*>(owned.get());
        ThreadPool::shared().run(threadsFor(w.rows * w.cols), [&](int ith, int nth) {
            const int64_t r0 = w.rows * ith / nth, r1 = w.rows * (ith + 1) / nth;
            std::memcpy(memory + r0 * stride,
                        static_cast<const unsigned char*>(w.data) + r0 * stride,
                        (r1 - r0) * stride);
        });
        packed.view_.data = memory;
        packed.words_ = std::move(owned);
    }
    return packed;
}

void UnmapWords::operator()(void* words) const {
    ::munmap(words, bytes);
}

std::unique_ptr<void, UnmapWords> mapLarge(size_t bytes) {
    if (bytes == 0) return {nullptr, UnmapWords{0}};
    constexpr size_t largePage = size_t(2) << 20;
    const size_t slack = bytes >= largePage ? largePage : 0;
    void* mapping =
        ::mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    if (slack == 0) return {mapping, UnmapWords{bytes}};
    const auto begin = reinterpret_cast<uintptr_t>(mapping);
    const uintptr_t aligned = (begin + largePage - 1) / largePage * largePage;
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t pageBytes = (bytes + page - 1) / page * page;
    if (aligned > begin) ::munmap(mapping, aligned - begin);
    const uintptr_t end = begin + bytes + slack;
    if (end > aligned + pageBytes)
        ::munmap(reinterpret_cast<void*>(aligned + pageBytes), end - aligned - pageBytes);
    ::madvise(reinterpret_cast<void*>(aligned), pageBytes, MADV_HUGEPAGE);
    return {reinterpret_cast<void*>(aligned), UnmapWords{bytes}};
}

void PackedMatrix::row(int64_t r, float* out) const {
    assert(r >= 0 && r < view_.rows);
    const WeightView& w = view_;
    const auto* data = static_cast<const unsigned char*>(w.data) + r * rowBytes(w);
    if (w.bits == 0) {
        for (int64_t k = 0; k < w.cols; ++k)
            out[k] = loadElement(data, w.type, k);
        return;
    }
    const int64_t groups = w.cols / w.groupSize;
    for (int64_t g = 0; g < groups; ++g) {
        const float scale = groupValue(w, r, g, false);
        const float bias = groupValue(w, r, g, true);
        for (int64_t k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k) {
            out[k] = scale * static_cast<float>(quantisedElement(w, r, k)) + bias;
        }
    }
}

size_t PackedMatrix::bytes() const {
    const WeightView& w = view_;
    return static_cast<size_t>(w.rows * rowBytes(w) + (w.bits != 0 ? 2 * groupValueBytes(w) : 0));
}

namespace {

// Prepared inputs of the tokens of one decode run, shared by the run's threads.
std::vector<float>& preparedInputs() {
    static std::vector<float> prepared;
    return prepared;
}

// What a decode product keeps between calls on one thread, so that a call allocates nothing (a
// prefill of a few tokens makes a hundred of them).
struct RowsScratch {
    std::vector<size_t> offsets, strides;
    std::vector<char> owner;
    SlotCounters counters;
    uint64_t tag = 0;
};

// Tokens and rows of products with the decode kernel: each thread takes units of rows (of any of
// the products) and computes them for every token, so each weight is read once per call.
void matmulByRows(const KernelTable& table, const std::vector<Product>& products, const float* x,
                  int64_t n) {
    const size_t count = products.size();
    thread_local RowsScratch scratch;
    scratch.offsets.resize(count);
    scratch.strides.resize(count);
    scratch.owner.resize(count);
    const size_t* offsets = scratch.offsets.data();
    const size_t* strides = scratch.strides.data();
    const size_t total = planInputs(table, products, n, scratch.offsets.data(),
                                    scratch.strides.data(), scratch.owner.data());
    std::vector<float>& prepared = preparedInputs();
    if (prepared.size() < total) prepared.resize(total);
    prepareInputs(table, products, x, n, offsets, strides, scratch.owner.data(), prepared.data());

    int64_t work = 0;
    for (const Product& product : products)
        work += product.matrix->rows() * product.matrix->cols() * n;
    const int nth = threadsFor(work);
    const RowsCut cut = cutUnits(products, nth);
    SlotCounter* const counters = scratch.counters.get(nth);
    const uint64_t tag = ++scratch.tag;
    auto compute = [&](int64_t u) {
        const auto [p, r0, r1] = unitAt(products, cut, u);
        const WeightView& w = products[p].matrix->view();
        const float* in = prepared.data() + offsets[p];
        float* const out = products[p].y;
        if (n == 1) {
            table.decodeRows(w, in, r0, r1, out + r0, nth);
            return;
        }
        float* tmp = threadScratch(static_cast<size_t>(r1 - r0));
        for (int64_t t = 0; t < n; ++t) {
            table.decodeRows(w, in + t * strides[p], r0, r1, tmp, nth);
            std::memcpy(out + t * w.rows + r0, tmp, sizeof(float) * (r1 - r0));
        }
    };
    ThreadPool::shared().runShared(
        nth, [&](int slot) { takeUnits(slot, nth, cut.count, tag, counters, compute); });
}

// Blocked products for prefill: x is packed once per call in blocks of tokens, then threads
// take work items of (product, panel of rows, range of token blocks).
void matmulBlocked(const KernelTable& table, const std::vector<Product>& products, const float* x,
                   int64_t n) {
    const int64_t cols = products.front().matrix->cols();
    const int64_t blockTokens = table.gemmTokens;
    const int64_t blocks = (n + blockTokens - 1) / blockTokens;
    const size_t blockFloats = static_cast<size_t>(cols * blockTokens);
    static std::vector<float> packed;
    if (packed.size() < blockFloats * blocks) packed.resize(blockFloats * blocks);

    ThreadPool& pool = ThreadPool::shared();
    const size_t count = products.size();
    // Panels of rows; panels [firstPanel[p], firstPanel[p + 1]) belong to product p.
    constexpr int64_t panelRows = 48;
    std::vector<int64_t> firstPanel(count + 1, 0);
    int64_t work = 0;
    size_t scratchFloats = 0;
    for (size_t p = 0; p < count; ++p) {
        const WeightView& w = products[p].matrix->view();
        firstPanel[p + 1] = firstPanel[p] + (w.rows + panelRows - 1) / panelRows;
        work += w.rows * w.cols * n;
        scratchFloats = std::max(scratchFloats, table.gemmScratchFloats(w, blocks));
    }
    const int nth = threadsFor(work);
    const int64_t panels = firstPanel[count];
    // Whole panels fill as many rounds of the threads as they can; only the panels left over for
    // a last round split their tokens, so that the round has a piece for each thread. A split
    // dequantises its panel's weights once more. Splitting every panel to fill the last round
    // instead (the 19 panels of a 896-row matrix in halves on two threads) made those products
    // 6-9% slower on two threads.
    const int64_t leftOver = panels % nth;
    const int64_t wholePanels = panels - leftOver;
    const int64_t pieces = leftOver > 0 ? std::clamp<int64_t>(nth / leftOver, 1, blocks) : 1;
    const int64_t items = wholePanels + leftOver * pieces;
    WorkCounter<int64_t> nextBlock;
    pool.runShared(nth, [&](int) {
        for (;;) {
            const int64_t b = nextBlock.take();
            if (b >= blocks) break;
            table.packTokens(x, n, cols, b, packed.data() + b * blockFloats);
        }
    });
    // Every panel reads all the packed tokens of its columns, so the columns go in chunks whose
    // tokens stay in the last-level cache while all the panels pass over them. Read from memory
    // instead, the 16 MB of a 512-token step's 8,192 columns made the product 20-30% slower.
    constexpr int64_t chunkBytes = int64_t{4} << 20;
    const int64_t columnBytes = blocks * blockTokens * static_cast<int64_t>(sizeof(float));
    const int64_t chunkColumns =
        std::max<int64_t>(1, chunkBytes / columnBytes / table.gemmColumns) * table.gemmColumns;
    for (int64_t k0 = 0; k0 < cols; k0 += chunkColumns) {
        const int64_t k1 = std::min(cols, k0 + chunkColumns);
        WorkCounter<int64_t> nextItem;
        pool.runShared(nth, [&](int) {
            float* scratch = threadScratch(scratchFloats);
            for (;;) {
                const int64_t item = nextItem.take();
                if (item >= items) break;
                const bool whole = item < wholePanels;
                const int64_t panel = whole ? item : wholePanels + (item - wholePanels) / pieces;
                const int64_t piece = whole ? 0 : (item - wholePanels) % pieces;
                const int64_t splits = whole ? 1 : pieces;
                size_t p = 0;
                while (panel >= firstPanel[p + 1])
                    ++p;
                const WeightView& w = products[p].matrix->view();
                const int64_t b0 = blocks * piece / splits;
                const int64_t b1 = blocks * (piece + 1) / splits;
                const int64_t r0 = (panel - firstPanel[p]) * panelRows;
                const int64_t r1 = std::min(w.rows, r0 + panelRows);
                table.gemmPanel(w, packed.data(), n, b0, b1, r0, r1, k0, k1, k0 > 0, products[p].y,
                                scratch);
            }
        });
    }
}

// From this many tokens on, quantised and BF16 products prepare the tokens once (rounded to bytes
// or to BF16) for the processor's dot products; fewer go through the decode kernel, which reads
// each weight once whatever the tokens (and whose 16-bit steps for quantised weights are finer).
constexpr int64_t tiledPrefillTokens = 16;

// The tiled product that serves all the products, if any: 4-bit or 8-bit weights of one group
// size, or BF16 weights (their prepared tokens depend on the columns, and the group size, only).
const TiledProducts* tiledPrefill(const KernelTable& table, const std::vector<Product>& products,
                                  int64_t n) {
    if (n < tiledPrefillTokens) return nullptr;
    const WeightView& first = products.front().matrix->view();
    const bool alike = std::all_of(products.begin(), products.end(), [&](const Product& p) {
        const WeightView& w = p.matrix->view();
        return w.bits == first.bits && w.groupSize == first.groupSize &&
               (w.bits != 0 || w.type == first.type);
    });
    if (!alike) return nullptr;
    const bool tiles = amxTiles();
    // The tile kernel takes the group sizes the loader accepts (32, 64 and 128) only.
    if (first.bits == 4 && tiles && table.amxNibblePrefill.products && 128 % first.groupSize == 0)
        return &table.amxNibblePrefill;
    if (first.bits == 4 && table.nibblePrefill.products) return &table.nibblePrefill;
    if (first.bits == 8 && table.bytePrefill.products) return &table.bytePrefill;
    if (first.bits != 0 || first.type != DType::bf16) return nullptr;
    if (tiles && table.amxBf16Prefill.products) return &table.amxBf16Prefill;
    if (table.bf16Prefill.products && bf16PairProducts()) return &table.bf16Prefill;
    return nullptr;
}

// Prefill over prepared tokens: the tokens are prepared once for all the products, then threads
// compute items of (chunk of tokens, product, panel of rows). Each thread owns a run of whole
// chunks where there are enough tokens: it prepares their tokens itself and goes through every
// panel with them, so the tokens it reads are in its own caches and only the weights, which no
// one writes, are shared. Handed out one by one instead, every item read tokens that another core
// had just written, and two threads gave 1.2-1.6 times one thread at 896 and 2,048 columns. With
// few tokens the threads share a chunk and own runs of its panels instead. A thread done with its
// own takes items from the others' (takeUnits), so a slow one holds nothing up.
void matmulTiled(const TiledProducts& kernel, const std::vector<Product>& products, const float* x,
                 int64_t n) {
    const WeightView& first = products.front().matrix->view();
    const int64_t tiles = (n + kernel.tokenTile - 1) / kernel.tokenTile;
    const size_t tileBytes = kernel.tileBytes(first);
    static std::vector<uint64_t> prepared;
    const size_t words = (tileBytes * static_cast<size_t>(tiles) + 7) / 8;
    if (prepared.size() < words) prepared.resize(words);
    auto* bytes = reinterpret_cast<unsigned char*>(prepared.data());

    const size_t count = products.size();
    // Panels of rows; panels [firstPanel[p], firstPanel[p + 1]) belong to product p.
    const int64_t panelRows = kernel.panelRows;
    std::vector<int64_t> firstPanel(count + 1, 0);
    int64_t work = 0;
    for (size_t p = 0; p < count; ++p) {
        const WeightView& w = products[p].matrix->view();
        firstPanel[p + 1] = firstPanel[p] + (w.rows + panelRows - 1) / panelRows;
        work += w.rows * w.cols * n;
    }
    const int nth = threadsFor(work);
    const int64_t panels = firstPanel[count];
    // A chunk's tokens (at most as many as the kernel asks for: 64 tokens of 8,960 columns are
    // 573 KB as bytes) stay in a core's second-level cache while it passes panels over them. Each
    // thread gets as many chunks when there are at least a few tiles for each; else one chunk set
    // serves all.
    constexpr int64_t minChunkTiles = 4;
    const int64_t maxChunkTiles = std::max<int64_t>(1, kernel.chunkTokens / kernel.tokenTile);
    int64_t chunks = (tiles + maxChunkTiles - 1) / maxChunkTiles;
    if (tiles >= nth * minChunkTiles)
        chunks = nth * ((tiles + nth * maxChunkTiles - 1) / (nth * maxChunkTiles));
    const int64_t chunkTiles = (tiles + chunks - 1) / chunks;
    chunks = (tiles + chunkTiles - 1) / chunkTiles;

    thread_local SlotCounters slotCounters;
    thread_local uint64_t phase = 0;
    SlotCounter* const counters = slotCounters.get(nth);
    ThreadPool& pool = ThreadPool::shared();
    // The tiles of a chunk at a time, by the same slots that will compute it.
    const uint64_t prepareTag = ++phase;
    pool.runShared(nth, [&](int slot) {
        takeUnits(slot, nth, chunks, prepareTag, counters, [&](int64_t chunk) {
            for (int64_t tile = chunk * chunkTiles;
                 tile < std::min(tiles, (chunk + 1) * chunkTiles); ++tile)
                kernel.prepareTiles(first, x, n, tile, bytes + tile * tileBytes);
        });
    });
    const uint64_t productTag = ++phase;
    pool.runShared(nth, [&](int slot) {
        takeUnits(slot, nth, chunks * panels, productTag, counters, [&](int64_t item) {
            const int64_t chunk = item / panels, panel = item % panels;
            size_t p = 0;
            while (panel >= firstPanel[p + 1])
                ++p;
            const WeightView& w = products[p].matrix->view();
            const int64_t r0 = (panel - firstPanel[p]) * panelRows;
            kernel.products(w, bytes, n, chunk * chunkTiles,
                            std::min(tiles, (chunk + 1) * chunkTiles), r0,
                            std::min(w.rows, r0 + panelRows), products[p].y);
        });
    });
}

} // namespace

void matmul(std::span<const Product> list, const float* x, int64_t n) {
    matmul(list, x, n, PrefillInput::rounded);
}

void matmul(std::span<const Product> list, const float* x, int64_t n, PrefillInput input) {
    if (n <= 0) return;
    std::vector<Product> products;
    for (const Product& product : list) {
        assert(product.matrix->cols() == list.front().matrix->cols());
        if (product.matrix->rows() > 0) products.push_back(product);
    }
    if (products.empty()) return;
    if (products.front().matrix->cols() == 0) {
        for (const Product& p : products)
            std::fill(p.y, p.y + n * p.matrix->rows(), 0.0f);
        return;
    }
    const KernelTable& table = activeKernels();
    // A few tokens read the weights once through the decode kernel; more go blocked.
    const TiledProducts* tiled =
        input == PrefillInput::rounded ? tiledPrefill(table, products, n) : nullptr;
    if (tiled) {
        matmulTiled(*tiled, products, x, n);
    } else if (table.gemmPanel && n >= table.gemmTokens / 2) {
        matmulBlocked(table, products, x, n);
    } else {
        matmulByRows(table, products, x, n);
    }
}

void matmul(const PackedMatrix& matrix, const float* x, int64_t n, float* y) {
    const Product product{&matrix, y};
    matmul(std::span(&product, 1), x, n);
}

void attention(const float* q, const uint16_t* k, const uint16_t* v, int64_t capacity,
               int64_t start, int64_t n, int nHeads, int nKvHeads, int headDim, float scale,
               float* out) {
    assert(nKvHeads > 0 && nHeads % nKvHeads == 0 && start + n <= capacity &&
           capacity % keyTile == 0);
    if (n <= 0) return;
    // Prefill attends by BF16 pair products as the products do (from as many tokens, where
    // bf16PairProducts() says); decode, and a few rows, keep the float kernel.
    const KernelTable& table = activeKernels();
    const AttentionKernel& kernel = n >= tiledPrefillTokens && headDim % 32 == 0 &&
                                            table.pairAttention.rows && bf16PairProducts()
                                        ? table.pairAttention
                                        : table.attention;
    const AttentionProblem p{q, k, v, capacity, start, n, nHeads, nKvHeads, headDim, scale, out};
    const int64_t keys = start + n;
    const int64_t work = static_cast<int64_t>(nHeads) * n * keys * headDim;
    const int maxThreads = threadsFor(work);
    ThreadPool& pool = ThreadPool::shared();

    // Work items: (kv head, block of query rows); the rows of a block share the converted keys
    // and values of the kv head's query heads.
    constexpr int64_t queryBlock = 32;
    const int64_t queryBlocks = (n + queryBlock - 1) / queryBlock;
    const int64_t items = nKvHeads * queryBlocks;
    const KeySplits splits = keySplits(keys, nKvHeads, maxThreads);
    if (splits.count <= 1 || queryBlocks > 1) {
        const int nth = static_cast<int>(std::min<int64_t>(maxThreads, items));
        WorkCounter<int64_t> next;
        pool.runShared(nth, [&](int) {
            float* scratch = threadScratch(kernel.scratchFloats(p));
            for (;;) {
                // Later query blocks see more keys: hand them out first.
                const int64_t item = next.take();
                if (item >= items) break;
                const int64_t block = queryBlocks - 1 - item / nKvHeads;
                const int kvHead = static_cast<int>(item % nKvHeads);
                const int64_t i0 = block * queryBlock;
                kernel.rows(p, kvHead, i0, std::min(n, i0 + queryBlock), {0, keys}, scratch,
                            nullptr);
            }
        });
        return;
    }

    static std::vector<float> states;
    states.resize(static_cast<size_t>(nKvHeads * splits.count * stateFloats(p)));
    WorkCounter<int64_t> next;
    const int nth = static_cast<int>(std::min<int64_t>(maxThreads, nKvHeads * splits.count));
    pool.runShared(nth, [&](int) {
        for (;;) {
            const int64_t item = next.take();
            if (item >= nKvHeads * splits.count) break;
            attentionItem(kernel, p, splits, item, states.data());
        }
    });
    mergeStates(p, splits.count, states.data(), 0, nHeads);
}

namespace {

// Flat arrays are split in blocks of this many floats (a multiple of every vector width).
constexpr int64_t flatBlock = 1024;

template <typename Fn> void forBlocks(int64_t count, const Fn& fn) {
    forChunks((count + flatBlock - 1) / flatBlock, flatBlock,
              [&](int64_t b0, int64_t b1) { fn(b0 * flatBlock, std::min(count, b1 * flatBlock)); });
}

} // namespace

void PackedMatrix::rows(const int* ids, int64_t count, float* out) const {
    const int64_t cols = view_.cols;
    forChunks(count, cols, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i)
            row(ids[i], out + i * cols);
    });
}

void rmsNorm(const float* x, const float* weight, int64_t rows, int64_t size, double eps,
             float* out) {
    const KernelTable& table = activeKernels();
    forChunks(rows, size, [&](int64_t r0, int64_t r1) {
        table.rmsNormRows(x + r0 * size, weight, r1 - r0, size, eps, out + r0 * size);
    });
}

void addInto(float* x, const float* y, int64_t count) {
    const KernelTable& table = activeKernels();
    forBlocks(count, [&](int64_t i0, int64_t i1) { table.addInto(x + i0, y + i0, i1 - i0); });
}

void addBias(float* y, const float* bias, int64_t rows, int64_t width) {
    const KernelTable& table = activeKernels();
    forChunks(rows, width, [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r)
            table.addInto(y + r * width, bias, width);
    });
}

void swiGlu(const float* gate, const float* up, int64_t count, float* out) {
    const KernelTable& table = activeKernels();
    forBlocks(count,
              [&](int64_t i0, int64_t i1) { table.swiGlu(gate + i0, up + i0, i1 - i0, out + i0); });
}

void rope(float* x, int64_t rows, int heads, int headDim, const float* cosines,
          const float* sines) {
    const KernelTable& table = activeKernels();
    const int64_t width = int64_t{heads} * headDim;
    const int64_t half = headDim / 2;
    forChunks(rows, width, [&](int64_t r0, int64_t r1) {
        table.rotateRows(x + r0 * width, r1 - r0, heads, headDim, cosines + r0 * half,
                         sines + r0 * half);
    });
}

void storeHalves(const float* x, int64_t rows, int heads, int headDim, int64_t capacity,
                 int64_t start, uint16_t* cache) {
    assert(start + rows <= capacity);
    const KernelTable& table = activeKernels();
    // Items are (row, head) pairs: each is one contiguous run in the source and in the cache.
    forChunks(rows * heads, headDim, [&](int64_t i0, int64_t i1) {
        for (int64_t item = i0; item < i1; ++item) {
            const int64_t row = item / heads, head = item % heads;
            table.toHalves(x + item * headDim, headDim,
                           cache + (head * capacity + start + row) * headDim);
        }
    });
}

void storeKeys(const float* x, int64_t rows, int heads, int headDim, int64_t capacity,
               int64_t start, uint16_t* cache) {
    assert(start + rows <= capacity && capacity % keyTile == 0);
    const KernelTable& table = activeKernels();
    forChunks(rows * heads, headDim, [&](int64_t i0, int64_t i1) {
        thread_local std::vector<uint16_t> halves; // a decode step stores a row per layer
        halves.resize(static_cast<size_t>(headDim));
        for (int64_t item = i0; item < i1; ++item) {
            const int64_t row = item / heads, head = item % heads;
            table.toHalves(x + item * headDim, headDim, halves.data());
            uint16_t* target = cache + head * capacity * headDim;
            for (int e = 0; e < headDim; ++e)
                target[keyIndex(start + row, e, headDim)] = halves[e];
        }
    });
}

} // namespace haldimere::runtime::kernels
