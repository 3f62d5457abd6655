// The kernels' front: weight preparation, the half conversions, and the products and attention
// split over the shared thread pool and sent to the active instruction set's table.
#include "kernels/Kernels.h"

#include "kernels/Cpu.h"
#include "kernels/KernelTable.h"
#include "kernels/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <numeric>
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
    if (exponent == 0xff) {  // infinity stays infinity; NaN stays a (quiet) NaN
        return static_cast<uint16_t>(sign | 0x7c00u | (mantissa ? 0x200u | (mantissa >> 13) : 0));
    }
    const int halfExponent = static_cast<int>(exponent) - 127 + 15;
    if (halfExponent >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
    if (halfExponent <= 0) {
        if (halfExponent < -10) return static_cast<uint16_t>(sign);  // rounds to zero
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
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into infinity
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
    } else {  // subnormal: normalise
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

// Below this much work per thread, waking more threads costs more than it saves.
constexpr int64_t kMinWorkPerThread = 1 << 15;

int threadsFor(int64_t work) {
    const int64_t useful = std::max<int64_t>(1, work / kMinWorkPerThread);
    return static_cast<int>(std::min<int64_t>(ThreadPool::shared().threadCount(), useful));
}

// Copies the rows [r0, r1) of a 4-bit weight in the files' order into the packed order at out
// (packedWord).
void packNibbles(const WeightView& w, int64_t r0, int64_t r1, uint32_t* out) {
    const int64_t rowWords = w.cols / 8, groups = w.cols / w.groupSize, wordsPerGroup = w.groupSize / 8;
    for (int64_t r = r0; r < r1; ++r) {
        const auto* row = static_cast<const unsigned char*>(w.data) + r * rowWords * 4;
        const int64_t q = r / kRowBlock, i = r % kRowBlock, n = std::min(kRowBlock, w.rows - q * kRowBlock);
        for (int64_t g0 = 0; g0 < groups; g0 += kGroupLanes) {
            const int64_t lanes = std::min(kGroupLanes, groups - g0);
            uint32_t* superBlock = out + (q * kRowBlock * groups + n * g0) * wordsPerGroup;
            for (int64_t b = 0; b < wordsPerGroup; ++b) {
                uint32_t* target = superBlock + (b * n + i) * lanes;
                for (int64_t m = 0; m < lanes; ++m) {
                    std::memcpy(target + m, row + ((g0 + m) * wordsPerGroup + b) * 4, 4);
                }
            }
        }
    }
}

// Memory for bytes of packed words, page-aligned (so rows of whole cache lines start on one).
// From 2 MiB on it starts on a 2 MiB boundary and asks for large pages: a large model's loading
// then takes a fault per 2 MiB instead of per 4 KiB, and its reading fewer address translations.
void* mapWords(size_t bytes) {
    constexpr size_t kLargePage = size_t(2) << 20;
    const size_t slack = bytes >= kLargePage ? kLargePage : 0;
    void* mapping = ::mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    if (slack == 0) return mapping;
    const auto begin = reinterpret_cast<uintptr_t>(mapping);
    const uintptr_t aligned = (begin + kLargePage - 1) / kLargePage * kLargePage;
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t pageBytes = (bytes + page - 1) / page * page;
    if (aligned > begin) ::munmap(mapping, aligned - begin);
    const uintptr_t end = begin + bytes + slack;
    if (end > aligned + pageBytes) ::munmap(reinterpret_cast<void*>(aligned + pageBytes), end - aligned - pageBytes);
    ::madvise(reinterpret_cast<void*>(aligned), pageBytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

}  // namespace

PackedMatrix PackedMatrix::pack(const WeightView& w) {
    assert(w.data && w.rows >= 0 && w.cols >= 0);
    assert(w.bits == 0 || ((w.bits == 4 || w.bits == 8) && w.groupSize > 0 &&
                           w.cols % w.groupSize == 0 && w.groupSize % 32 == 0 && w.scales &&
                           w.biases));
    PackedMatrix packed;
    packed.m_view = w;
    if (w.bits == 4 && w.rows > 0 && w.cols > 0) {
        // The packed words, then the scales and the biases as they are, each on a cache line.
        const size_t wordBytes = static_cast<size_t>(w.rows * (w.cols / 8) * 4);
        const auto valueBytes = static_cast<size_t>(groupValueBytes(w));
        const size_t scalesAt = (wordBytes + 63) / 64 * 64, biasesAt = scalesAt + (valueBytes + 63) / 64 * 64;
        const size_t bytes = biasesAt + valueBytes;
        auto* memory = static_cast<unsigned char*>(mapWords(bytes));
        std::unique_ptr<void, UnmapWords> owned(memory, UnmapWords{bytes});
        auto* out = reinterpret_cast<uint32_t*>(memory);
        ThreadPool::shared().run(threadsFor(w.rows * w.cols), [&](int ith, int nth) {
            packNibbles(w, w.rows * ith / nth, w.rows * (ith + 1) / nth, out);
        });
        std::memcpy(memory + scalesAt, w.scales, valueBytes);
        std::memcpy(memory + biasesAt, w.biases, valueBytes);
        packed.m_view.data = memory;
        packed.m_view.scales = memory + scalesAt;
        packed.m_view.biases = memory + biasesAt;
        packed.m_words = std::move(owned);
    }
    return packed;
}

void UnmapWords::operator()(void* words) const { ::munmap(words, bytes); }

void PackedMatrix::row(int64_t r, float* out) const {
    assert(r >= 0 && r < m_view.rows);
    const WeightView& w = m_view;
    const auto* data = static_cast<const unsigned char*>(w.data) + r * rowBytes(w);
    if (w.bits == 0) {
        for (int64_t k = 0; k < w.cols; ++k) out[k] = loadElement(data, w.type, k);
        return;
    }
    const int64_t groups = w.cols / w.groupSize;
    for (int64_t g = 0; g < groups; ++g) {
        const float scale = loadElement(w.scales, w.scaleType, r * groups + g);
        const float bias = loadElement(w.biases, w.scaleType, r * groups + g);
        for (int64_t k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k) {
            out[k] = scale * static_cast<float>(quantisedElement(w, r, k)) + bias;
        }
    }
}

size_t PackedMatrix::bytes() const {
    const WeightView& w = m_view;
    return static_cast<size_t>(w.rows * rowBytes(w) + (w.bits != 0 ? 2 * groupValueBytes(w) : 0));
}

namespace {

// A counter that threads take work from, on a cache line of its own: otherwise every take would
// invalidate the caller's locals beside it, which all the threads read.
template <typename T>
struct alignas(64) WorkCounter {
    std::atomic<T> value{0};
    T take(T count = 1) { return value.fetch_add(count, std::memory_order_relaxed); }
};

// Scratch that lives as long as the thread: pool threads are persistent, so growing it once
// saves an allocation (and its page faults) per product.
float* threadScratch(size_t floats) {
    thread_local std::vector<float> scratch;
    if (scratch.size() < floats) scratch.resize(floats);
    return scratch.data();
}

// Prepared inputs of the tokens of one decode run, shared by the run's threads.
std::vector<float>& preparedInputs() {
    static std::vector<float> prepared;
    return prepared;
}

// Whether prepareInput gives the same floats for both weights (it depends only on the form).
bool sameInputForm(const WeightView& a, const WeightView& b) {
    return a.bits == b.bits && a.groupSize == b.groupSize && a.cols == b.cols;
}

// A slot's count of taken units, tagged with the phase it counts (the upper 40 bits): a count of
// an earlier phase reads as none taken, so nothing needs resetting between phases, and a thread
// still looking at a phase that has ended takes nothing from the next.
struct alignas(64) SlotCounter {
    static constexpr int kCountBits = 24;
    std::atomic<uint64_t> value{0};

    int64_t taken(uint64_t tag, uint64_t word) const {
        return word >> kCountBits == tag ? static_cast<int64_t>(word & ((uint64_t{1} << kCountBits) - 1)) : 0;
    }
    // The number of units of `count` this slot has left in phase tag.
    int64_t left(uint64_t tag, int64_t count) const {
        const uint64_t word = value.load(std::memory_order_relaxed);
        return word >> kCountBits > tag ? 0 : count - taken(tag, word);
    }
    // Takes the next of the slot's `count` units of phase tag; count when none is left.
    int64_t take(uint64_t tag, int64_t count) {
        uint64_t word = value.load(std::memory_order_relaxed);
        for (;;) {
            if (word >> kCountBits > tag) return count;
            const int64_t next = taken(tag, word);
            if (next >= count) return count;
            const uint64_t updated = (tag << kCountBits) | static_cast<uint64_t>(next + 1);
            if (value.compare_exchange_weak(word, updated, std::memory_order_relaxed)) return next;
        }
    }
};

// Per-slot counters that grow with the thread count and keep their tags between calls.
struct SlotCounters {
    std::unique_ptr<SlotCounter[]> counters;
    int size = 0;

    SlotCounter* get(int nth) {
        if (size < nth) {
            counters = std::make_unique<SlotCounter[]>(static_cast<size_t>(nth));
            size = nth;
        }
        return counters.get();
    }
};

// Does the units [0, count) of one phase (tag) as slot `slot` of nth: slot s owns the s-th nth of
// them, in order, and takes them from the front, so that its reads are one long stream that its
// prefetches run ahead of (starting a stream costs about a memory latency); a thread done with
// its own takes units from the front of the others', so a thread the machine is slow to run
// holds up the rest by about one unit.
template <typename Compute>
void takeUnits(int slot, int nth, int64_t count, uint64_t tag, SlotCounter* counters, const Compute& compute) {
    auto first = [&](int s) { return count * s / nth; };
    for (;;) {
        const int64_t own = first(slot + 1) - first(slot);
        const int64_t u = counters[slot].take(tag, own);
        if (u >= own) break;
        compute(first(slot) + u);
    }
    // Then a unit at a time from the slot with the most left. The others' counters are looked at
    // together (their reads overlap) and only one is taken from: each take is a round trip to
    // another core, and towards the end of a phase most slots have none left.
    for (;;) {
        int from = -1;
        int64_t most = 0;
        for (int k = 1; k < nth; ++k) {
            const int s = (slot + k) % nth;
            const int64_t left = counters[s].left(tag, first(s + 1) - first(s));
            if (left > most) {
                most = left;
                from = s;
            }
        }
        if (from < 0) break;
        const int64_t own = first(from + 1) - first(from);
        const int64_t u = counters[from].take(tag, own);
        if (u < own) compute(first(from) + u);
    }
}

// A unit of decode rows: rows [r0, r1) of one product.
struct RowsUnit {
    size_t product;
    int64_t r0, r1;
};

// Cuts the rows of products into units for nth threads: about 1 / (4 nth) of them all each (fewer
// would leave a late thread's share too large, more would start more streams), in whole blocks of
// rows. product is counted from firstProduct.
void cutUnits(std::span<const Product> products, size_t firstProduct, int nth, std::vector<RowsUnit>& units) {
    constexpr int64_t kUnitsPerThread = 4;
    int64_t rows = 0;
    for (const Product& product : products) rows += product.matrix->rows();
    const int64_t parts = kUnitsPerThread * nth;
    const int64_t unitRows = std::max<int64_t>(kRowBlock, (rows + parts - 1) / parts + kRowBlock - 1) / kRowBlock * kRowBlock;
    for (size_t p = 0; p < products.size(); ++p) {
        const int64_t productRows = products[p].matrix->rows();
        for (int64_t r0 = 0; r0 < productRows; r0 += unitRows) {
            units.push_back({firstProduct + p, r0, std::min(productRows, r0 + unitRows)});
        }
    }
}

// Where each product's prepared input goes: each distinct form of input is prepared once, at
// [offset, offset + stride * n) from the first product's; owner says which products prepare.
// Returns the floats they take.
size_t planInputs(const KernelTable& table, std::span<const Product> products, int64_t n,
                  size_t* offsets, size_t* strides, char* owner) {
    size_t total = 0;
    for (size_t p = 0; p < products.size(); ++p) {
        const WeightView& w = products[p].matrix->view();
        owner[p] = 1;
        for (size_t q = 0; q < p; ++q) {
            if (owner[q] && sameInputForm(products[q].matrix->view(), w)) {
                owner[p] = 0;
                offsets[p] = offsets[q];
                strides[p] = strides[q];
                break;
            }
        }
        if (!owner[p]) continue;
        strides[p] = table.inputFloats(w);
        offsets[p] = total;
        total += strides[p] * n;
    }
    return total;
}

void prepareInputs(const KernelTable& table, std::span<const Product> products, const float* x, int64_t n,
                   const size_t* offsets, const size_t* strides, const char* owner, float* prepared) {
    for (size_t p = 0; p < products.size(); ++p) {
        if (!owner[p]) continue;
        const WeightView& w = products[p].matrix->view();
        for (int64_t t = 0; t < n; ++t) {
            table.prepareInput(w, x + t * w.cols, 0, w.cols, prepared + offsets[p] + t * strides[p]);
        }
    }
}

// What a decode product keeps between calls on one thread, so that a call allocates nothing (a
// prefill of a few tokens makes a hundred of them).
struct RowsScratch {
    std::vector<size_t> offsets, strides;
    std::vector<char> owner;
    std::vector<RowsUnit> units;
    SlotCounters counters;
    uint64_t tag = 0;
};

// Tokens and rows of products with the decode kernel: each thread takes units of rows (of any of
// the products) and computes them for every token, so each weight is read once per call.
void matmulByRows(const KernelTable& table, const std::vector<Product>& products,
                  const float* x, int64_t n) {
    const size_t count = products.size();
    thread_local RowsScratch scratch;
    scratch.offsets.resize(count);
    scratch.strides.resize(count);
    scratch.owner.resize(count);
    const size_t* offsets = scratch.offsets.data();
    const size_t* strides = scratch.strides.data();
    const size_t total = planInputs(table, products, n, scratch.offsets.data(), scratch.strides.data(), scratch.owner.data());
    std::vector<float>& prepared = preparedInputs();
    if (prepared.size() < total) prepared.resize(total);
    prepareInputs(table, products, x, n, offsets, strides, scratch.owner.data(), prepared.data());

    int64_t work = 0;
    for (const Product& product : products) work += product.matrix->rows() * product.matrix->cols() * n;
    const int nth = threadsFor(work);
    std::vector<RowsUnit>& units = scratch.units;
    units.clear();
    cutUnits(products, 0, nth, units);
    SlotCounter* const counters = scratch.counters.get(nth);
    const uint64_t tag = ++scratch.tag;
    auto compute = [&](int64_t u) {
        const auto [p, r0, r1] = units[static_cast<size_t>(u)];
        const WeightView& w = products[p].matrix->view();
        const float* in = prepared.data() + offsets[p];
        float* const out = products[p].y;
        if (n == 1) {
            table.decodeRows(w, in, r0, r1, out + r0);
            return;
        }
        float* tmp = threadScratch(static_cast<size_t>(r1 - r0));
        for (int64_t t = 0; t < n; ++t) {
            table.decodeRows(w, in + t * strides[p], r0, r1, tmp);
            std::memcpy(out + t * w.rows + r0, tmp, sizeof(float) * (r1 - r0));
        }
    };
    const auto unitCount = static_cast<int64_t>(units.size());
    ThreadPool::shared().runShared(nth, [&](int slot) { takeUnits(slot, nth, unitCount, tag, counters, compute); });
}

// Blocked products for prefill: x is packed once per call in blocks of tokens, then threads
// take work items of (product, panel of rows, range of token blocks).
void matmulBlocked(const KernelTable& table, const std::vector<Product>& products,
                   const float* x, int64_t n) {
    const int64_t cols = products.front().matrix->cols();
    const int64_t blockTokens = table.gemmTokens;
    const int64_t blocks = (n + blockTokens - 1) / blockTokens;
    const size_t blockFloats = static_cast<size_t>(cols * blockTokens);
    static std::vector<float> packed;
    if (packed.size() < blockFloats * blocks) packed.resize(blockFloats * blocks);

    ThreadPool& pool = ThreadPool::shared();
    const size_t count = products.size();
    // Panels of rows sized so every thread gets several items; token ranges split further when
    // the matrices have too few rows for that. Panels [firstPanel[p], firstPanel[p + 1]) belong
    // to product p.
    constexpr int64_t kPanelRows = 48;
    std::vector<int64_t> firstPanel(count + 1, 0);
    int64_t work = 0;
    size_t scratchFloats = 0;
    for (size_t p = 0; p < count; ++p) {
        const WeightView& w = products[p].matrix->view();
        firstPanel[p + 1] = firstPanel[p] + (w.rows + kPanelRows - 1) / kPanelRows;
        work += w.rows * w.cols * n;
        scratchFloats = std::max(scratchFloats, table.gemmScratchFloats(w, blocks));
    }
    const int nth = threadsFor(work);
    const int64_t panels = firstPanel[count];
    // Items are alike, so the last round of a run leaves threads idle unless the item count
    // comes close to a multiple of the threads: split token ranges further until at most a
    // tenth of the rounds' places would stay empty (each split dequantises its panels again).
    int64_t tokenSplits =
        std::min<int64_t>(blocks, std::max<int64_t>(1, (2 * nth + panels - 1) / panels));
    auto waste = [&](int64_t splits) {
        const int64_t rounds = (panels * splits + nth - 1) / nth;
        return static_cast<double>(rounds * nth) / static_cast<double>(panels * splits) - 1;
    };
    while (tokenSplits < blocks && waste(tokenSplits) > 0.1) ++tokenSplits;
    const int64_t items = panels * tokenSplits;
    WorkCounter<int64_t> nextBlock;
    WorkCounter<int64_t> nextItem;
    pool.runShared(nth, [&](int) {
        for (;;) {
            const int64_t b = nextBlock.take();
            if (b >= blocks) break;
            table.packTokens(x, n, cols, b, packed.data() + b * blockFloats);
        }
    });
    pool.runShared(nth, [&](int) {
        float* scratch = threadScratch(scratchFloats);
        for (;;) {
            const int64_t item = nextItem.take();
            if (item >= items) break;
            const int64_t panel = item / tokenSplits;
            const int64_t split = item % tokenSplits;
            size_t p = 0;
            while (panel >= firstPanel[p + 1]) ++p;
            const WeightView& w = products[p].matrix->view();
            const int64_t b0 = blocks * split / tokenSplits;
            const int64_t b1 = blocks * (split + 1) / tokenSplits;
            const int64_t r0 = (panel - firstPanel[p]) * kPanelRows;
            const int64_t r1 = std::min(w.rows, r0 + kPanelRows);
            table.gemmPanel(w, packed.data(), n, b0, b1, r0, r1, products[p].y, scratch);
        }
    });
}

}  // namespace

void matmul(std::span<const Product> list, const float* x, int64_t n) {
    if (n <= 0) return;
    std::vector<Product> products;
    for (const Product& product : list) {
        assert(product.matrix->cols() == list.front().matrix->cols());
        if (product.matrix->rows() > 0) products.push_back(product);
    }
    if (products.empty()) return;
    if (products.front().matrix->cols() == 0) {
        for (const Product& p : products) std::fill(p.y, p.y + n * p.matrix->rows(), 0.0f);
        return;
    }
    const KernelTable& table = activeKernels();
    // A few tokens read the weights once through the decode kernel; more go blocked.
    if (table.gemmPanel && n >= table.gemmTokens / 2) {
        matmulBlocked(table, products, x, n);
    } else {
        matmulByRows(table, products, x, n);
    }
}

void matmul(const PackedMatrix& matrix, const float* x, int64_t n, float* y) {
    const Product product{&matrix, y};
    matmul(std::span(&product, 1), x, n);
}

namespace {

// Decode attention (a few rows, few kv heads) also splits each kv head's keys into ranges,
// whose states are merged afterwards; the ranges start at a tile of keys.
struct KeySplits {
    int64_t count = 1, keys = 0;  // ranges, keys per range
};

KeySplits keySplits(int64_t keys, int nKvHeads, int maxThreads) {
    constexpr int64_t kMinKeysPerSplit = 128;
    KeySplits splits;
    splits.count = std::min<int64_t>((2 * maxThreads + nKvHeads - 1) / nKvHeads,
                                     std::max<int64_t>(1, keys / kMinKeysPerSplit));
    splits.count = std::max<int64_t>(1, splits.count);
    splits.keys = ((keys + splits.count - 1) / splits.count + kKeyTile - 1) / kKeyTile * kKeyTile;
    return splits;
}

// Floats of the states of one (kv head, range) item: each query head of the group and row holds
// [running maximum, sum of weights, headDim weighted values].
int64_t stateFloats(const AttentionProblem& p) {
    return int64_t{p.nHeads / p.nKvHeads} * p.n * (p.headDim + 2);
}

// Item (kv head, range) of decode attention with split keys, its states at
// states + item * stateFloats(p).
void attentionItem(const KernelTable& table, const AttentionProblem& p, KeySplits splits, int64_t item, float* states) {
    const int kvHead = static_cast<int>(item / splits.count);
    const int64_t split = item % splits.count;
    const int64_t keys = p.start + p.n;
    const KeyRange range{split * splits.keys, std::min(keys, (split + 1) * splits.keys)};
    float* scratch = threadScratch(table.attentionScratchFloats(p));
    table.attentionRows(p, kvHead, 0, p.n, range, scratch, states + item * stateFloats(p));
}

// The outputs of query heads [h0, h1) from the states of all the ranges.
void mergeStates(const AttentionProblem& p, int64_t splits, const float* states, int h0, int h1) {
    const int group = p.nHeads / p.nKvHeads;
    const int64_t perItem = stateFloats(p);
    for (int head = h0; head < h1; ++head) {
        const int kvHead = head / group, h = head % group;
        {
            for (int64_t i = 0; i < p.n; ++i) {
                const int64_t slot = (h * p.n + i) * (p.headDim + 2);
                const float* first = states + kvHead * splits * perItem;
                float maximum = -INFINITY;
                for (int64_t s = 0; s < splits; ++s) maximum = std::max(maximum, first[s * perItem + slot]);
                float* o = p.out + (i * p.nHeads + kvHead * group + h) * p.headDim;
                std::fill(o, o + p.headDim, 0.0f);
                float sum = 0;
                for (int64_t s = 0; s < splits; ++s) {
                    const float* state = first + s * perItem + slot;
                    if (state[1] == 0) continue;  // the range held no key this row sees
                    // Below e^-88 a range's weight is lost against the largest one's anyway;
                    // the library's expf would take its slow underflow path there.
                    const float difference = state[0] - maximum;
                    const float weight = difference < -88.0f ? 0.0f : std::exp(difference);
                    sum += weight * state[1];
                    for (int e = 0; e < p.headDim; ++e) o[e] += weight * state[2 + e];
                }
                for (int e = 0; e < p.headDim; ++e) o[e] /= sum;
            }
        }
    }
}

}  // namespace

void attention(const float* q, const uint16_t* k, const uint16_t* v, int64_t capacity,
               int64_t start, int64_t n, int nHeads, int nKvHeads, int headDim, float scale,
               float* out) {
    assert(nKvHeads > 0 && nHeads % nKvHeads == 0 && start + n <= capacity &&
           capacity % kKeyTile == 0);
    if (n <= 0) return;
    const KernelTable& table = activeKernels();
    const AttentionProblem p{q, k, v, capacity, start, n, nHeads, nKvHeads, headDim, scale, out};
    const int64_t keys = start + n;
    const int64_t work = static_cast<int64_t>(nHeads) * n * keys * headDim;
    const int maxThreads = threadsFor(work);
    ThreadPool& pool = ThreadPool::shared();

    // Work items: (kv head, block of query rows); the rows of a block share the converted keys
    // and values of the kv head's query heads.
    constexpr int64_t kQueryBlock = 32;
    const int64_t queryBlocks = (n + kQueryBlock - 1) / kQueryBlock;
    const int64_t items = nKvHeads * queryBlocks;
    const KeySplits splits = keySplits(keys, nKvHeads, maxThreads);
    if (splits.count <= 1 || queryBlocks > 1) {
        const int nth = static_cast<int>(std::min<int64_t>(maxThreads, items));
        WorkCounter<int64_t> next;
        pool.runShared(nth, [&](int) {
            float* scratch = threadScratch(table.attentionScratchFloats(p));
            for (;;) {
                // Later query blocks see more keys: hand them out first.
                const int64_t item = next.take();
                if (item >= items) break;
                const int64_t block = queryBlocks - 1 - item / nKvHeads;
                const int kvHead = static_cast<int>(item % nKvHeads);
                const int64_t i0 = block * kQueryBlock;
                table.attentionRows(p, kvHead, i0, std::min(n, i0 + kQueryBlock), {0, keys},
                                    scratch, nullptr);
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
            attentionItem(table, p, splits, item, states.data());
        }
    });
    mergeStates(p, splits.count, states.data(), 0, nHeads);
}

namespace {

// Below this many floats per thread an elementwise step is cheaper on one thread than the pool's
// wake-up; a decode row (a few thousand floats) always runs inline.
constexpr int64_t kMinElementsPerThread = 1 << 14;

// Calls fn(begin, end) over ranges of [0, items), items of itemSize floats each: inline when the
// work is small, else in chunks handed out to the pool's threads.
template <typename Fn>
void forChunks(int64_t items, int64_t itemSize, const Fn& fn) {
    if (items <= 0) return;
    ThreadPool& pool = ThreadPool::shared();
    const int64_t useful = items * itemSize / kMinElementsPerThread;
    const int nth = static_cast<int>(std::min<int64_t>({pool.threadCount(), useful, items}));
    if (nth <= 1) {
        fn(int64_t{0}, items);
        return;
    }
    const int64_t chunk = std::max<int64_t>(1, items / (4 * nth));
    WorkCounter<int64_t> next;
    pool.runShared(nth, [&](int) {
        for (;;) {
            const int64_t begin = next.take(chunk);
            if (begin >= items) break;
            fn(begin, std::min(items, begin + chunk));
        }
    });
}

// Flat arrays are split in blocks of this many floats (a multiple of every vector width).
constexpr int64_t kBlock = 1024;

template <typename Fn>
void forBlocks(int64_t count, const Fn& fn) {
    forChunks((count + kBlock - 1) / kBlock, kBlock, [&](int64_t b0, int64_t b1) {
        fn(b0 * kBlock, std::min(count, b1 * kBlock));
    });
}

}  // namespace

void PackedMatrix::rows(const int* ids, int64_t count, float* out) const {
    const int64_t cols = m_view.cols;
    forChunks(count, cols, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) row(ids[i], out + i * cols);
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
        for (int64_t r = r0; r < r1; ++r) table.addInto(y + r * width, bias, width);
    });
}

void swiGlu(const float* gate, const float* up, int64_t count, float* out) {
    const KernelTable& table = activeKernels();
    forBlocks(count, [&](int64_t i0, int64_t i1) {
        table.swiGlu(gate + i0, up + i0, i1 - i0, out + i0);
    });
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
    assert(start + rows <= capacity && capacity % kKeyTile == 0);
    const KernelTable& table = activeKernels();
    forChunks(rows * heads, headDim, [&](int64_t i0, int64_t i1) {
        thread_local std::vector<uint16_t> halves;  // a decode step stores a row per layer
        halves.resize(static_cast<size_t>(headDim));
        for (int64_t item = i0; item < i1; ++item) {
            const int64_t row = item / heads, head = item % heads;
            table.toHalves(x + item * headDim, headDim, halves.data());
            uint16_t* target = cache + head * capacity * headDim;
            for (int e = 0; e < headDim; ++e) target[keyIndex(start + row, e, headDim)] = halves[e];
        }
    });
}

struct DecodeStep::Plan {
    // Serial work done before a phase: the caller's function, the preparation of a products
    // phase's input, or the merge of an attention phase's key ranges.
    struct Task {
        enum class Kind { Serial, Range, Prepare, Merge } kind;
        const std::function<void(int64_t)>* fn = nullptr;
        int64_t argument = 0;
        InputStep step;  // Range: the step, over [0, elements)
        int64_t elements = 0;
        size_t phase = 0;  // Prepare, Merge: the phase
    };
    struct Phase {
        enum class Kind { Rows, Attention, Input } kind = Kind::Rows;
        int64_t unitCount = 0;
        size_t firstTask = 0, taskCount = 0;  // the serial work before the phase
        // Products: [firstProduct, +productCount) of products, units from firstUnit of units.
        size_t firstProduct = 0, productCount = 0, firstUnit = 0;
        const float* x = nullptr;
        // Attention.
        AttentionProblem problem{};
        KeySplits splits;
        // Input: the next phase's input in units of unitElements elements, each merged from the
        // attention phase mergeFrom's states (when not none) and passed through step first.
        InputStep step;
        size_t mergeFrom = kNone;
        int64_t unitElements = 0;
        bool prepares = false;  // else the thread that finishes the phase prepares all of it
    };
    static constexpr size_t kNone = ~size_t{0};

    int threads = 1;
    std::vector<Phase> phases;
    std::vector<Task> tasks;
    size_t pendingTasks = 0;  // tasks from here on come before the next phase
    std::vector<Product> products;
    std::vector<size_t> offsets, strides;  // prepared input of each product
    std::vector<char> owner;
    std::vector<RowsUnit> units;
    int64_t work = 0;           // of all the products
    size_t preparedFloats = 0;  // the most any phase prepares
    size_t stateFloats = 0;     // the most any attention phase keeps
    std::vector<float> prepared, states;
    std::vector<int64_t> before;  // units finished before each phase

    SlotCounters counters;
    uint64_t tag = 0;  // the tag of the last phase run
    WorkCounter<int64_t> done;    // units finished in this step
    WorkCounter<int64_t> opened;  // phases open: phase p may be worked on once opened > p

    // The thread count the units are cut for, fixed when a step starts being built.
    void begin() {
        if (phases.empty() && tasks.empty()) threads = ThreadPool::shared().threadCount();
    }

    // Ends the serial work before the phase and adds it.
    void addPhase(Phase phase) {
        phase.firstTask = pendingTasks;
        phase.taskCount = tasks.size() - pendingTasks;
        pendingTasks = tasks.size();
        phases.push_back(phase);
    }

    void runTasks(const KernelTable& table, size_t first, size_t count) {
        for (size_t t = first; t < first + count; ++t) {
            const Task& task = tasks[t];
            switch (task.kind) {
            case Task::Kind::Serial:
                (*task.fn)(task.argument);
                break;
            case Task::Kind::Range:
                (*task.step.fn)(task.step.argument, 0, task.elements);
                break;
            case Task::Kind::Prepare: {
                const Phase& phase = phases[task.phase];
                prepareInputs(table, std::span(products).subspan(phase.firstProduct, phase.productCount), phase.x, 1,
                              offsets.data() + phase.firstProduct, strides.data() + phase.firstProduct,
                              owner.data() + phase.firstProduct, prepared.data());
                break;
            }
            case Task::Kind::Merge:
                mergeStates(phases[task.phase].problem, phases[task.phase].splits.count, states.data(), 0,
                            phases[task.phase].problem.nHeads);
                break;
            }
        }
    }

    // What slot's first units of a phase read, as up to four ranges of memory: the weights, scales
    // and biases of its first rows, or the keys and values of its first two attention items.
    struct Range {
        const char* begin;
        size_t bytes;
    };
    int firstReads(const Phase& phase, int slot, int nth, Range* ranges) const {
        const int64_t u0 = phase.unitCount * slot / nth, u1 = phase.unitCount * (slot + 1) / nth;
        if (u0 >= u1 || phase.kind == Phase::Kind::Input) return 0;
        if (phase.kind == Phase::Kind::Rows) {
            // The kernel's own prefetches run ahead of it from there.
            constexpr size_t kHeadStart = size_t{32} << 10;
            const auto [p, r0, r1] = units[phase.firstUnit + static_cast<size_t>(u0)];
            const WeightView& w = products[p].matrix->view();
            const size_t bytes = static_cast<size_t>((r1 - r0) * rowBytes(w));
            ranges[0] = {static_cast<const char*>(w.data) + r0 * rowBytes(w), std::min(bytes, kHeadStart)};
            if (w.bits == 0) return 1;
            const int64_t groups = w.cols / w.groupSize, valueBytes = elementBytes(w.scaleType);
            const auto groupBytes = static_cast<size_t>((r1 - r0) * groups * valueBytes);
            ranges[1] = {static_cast<const char*>(w.scales) + r0 * groups * valueBytes, groupBytes};
            ranges[2] = {static_cast<const char*>(w.biases) + r0 * groups * valueBytes, groupBytes};
            return 3;
        }
        const AttentionProblem& a = phase.problem;
        const int64_t keys = a.start + a.n;
        int count = 0;
        for (int64_t u = u0; u < std::min(u1, u0 + 2); ++u) {
            const int64_t kvHead = u / phase.splits.count;
            const int64_t k0 = u % phase.splits.count * phase.splits.keys;
            const int64_t k1 = std::min(keys, k0 + phase.splits.keys);
            const auto bytes = static_cast<size_t>((k1 - k0) * a.headDim * 2);
            ranges[count++] = {reinterpret_cast<const char*>(a.k + kvHead * a.capacity * a.headDim + keyIndex(k0, 0, a.headDim)), bytes};
            ranges[count++] = {reinterpret_cast<const char*>(a.v + (kvHead * a.capacity + k0) * a.headDim), bytes};
        }
        return count;
    }

    void compute(const KernelTable& table, const Phase& phase, int64_t u) {
        if (phase.kind == Phase::Kind::Input) {
            const Phase& next = (&phase)[1];  // the products it makes the input of
            const int64_t cols = products[next.firstProduct].matrix->cols();
            const int64_t k0 = u * phase.unitElements, k1 = std::min(cols, k0 + phase.unitElements);
            if (phase.mergeFrom != kNone) {
                const Phase& from = phases[phase.mergeFrom];
                const int headDim = from.problem.headDim;
                mergeStates(from.problem, from.splits.count, states.data(), static_cast<int>(k0 / headDim),
                            static_cast<int>(k1 / headDim));
            }
            if (phase.step.fn) (*phase.step.fn)(phase.step.argument, k0, k1);
            if (!phase.prepares) return;
            for (size_t p = next.firstProduct; p < next.firstProduct + next.productCount; ++p) {
                if (owner[p]) table.prepareInput(products[p].matrix->view(), next.x, k0, k1, prepared.data() + offsets[p]);
            }
            return;
        }
        if (phase.kind == Phase::Kind::Attention) {
            if (phase.splits.count == 1) {
                float* scratch = threadScratch(table.attentionScratchFloats(phase.problem));
                const int64_t keys = phase.problem.start + phase.problem.n;
                table.attentionRows(phase.problem, static_cast<int>(u), 0, phase.problem.n, {0, keys}, scratch, nullptr);
            } else {
                attentionItem(table, phase.problem, phase.splits, u, states.data());
            }
            return;
        }
        const auto [p, r0, r1] = units[phase.firstUnit + static_cast<size_t>(u)];
        table.decodeRows(products[p].matrix->view(), prepared.data() + offsets[p], r0, r1, products[p].y + r0);
    }
};

DecodeStep::DecodeStep() : m_plan(std::make_unique<Plan>()) {}

DecodeStep::~DecodeStep() = default;

void DecodeStep::serial(const std::function<void(int64_t)>& fn, int64_t argument) {
    m_plan->begin();
    m_plan->tasks.push_back({Plan::Task::Kind::Serial, &fn, argument, {}, 0, 0});
}

void DecodeStep::products(std::span<const Product> list, const float* x, InputStep step) {
    Plan& plan = *m_plan;
    plan.begin();
    Plan::Phase phase;
    phase.firstProduct = plan.products.size();
    phase.firstUnit = plan.units.size();
    phase.x = x;
    for (const Product& product : list) {
        assert(product.matrix->cols() == list.front().matrix->cols());
        if (product.matrix->rows() == 0) continue;
        if (product.matrix->cols() == 0) {
            std::fill(product.y, product.y + product.matrix->rows(), 0.0f);
            continue;
        }
        plan.products.push_back(product);
        plan.work += product.matrix->rows() * product.matrix->cols();
    }
    phase.productCount = plan.products.size() - phase.firstProduct;
    if (phase.productCount == 0) {
        // Nothing reads x; what makes it must still run.
        if (step.fn && !list.empty()) {
            plan.tasks.push_back({Plan::Task::Kind::Range, nullptr, 0, step, list.front().matrix->cols(), 0});
        }
        return;
    }
    const auto added = std::span(plan.products).subspan(phase.firstProduct);
    plan.offsets.resize(plan.products.size());
    plan.strides.resize(plan.products.size());
    plan.owner.resize(plan.products.size());
    const size_t floats = planInputs(activeKernels(), added, 1, plan.offsets.data() + phase.firstProduct,
                                     plan.strides.data() + phase.firstProduct, plan.owner.data() + phase.firstProduct);
    plan.preparedFloats = std::max(plan.preparedFloats, floats);
    cutUnits(added, phase.firstProduct, plan.threads, plan.units);
    phase.unitCount = static_cast<int64_t>(plan.units.size() - phase.firstUnit);

    // The input is prepared once whatever computes it is done: by the threads together when it
    // comes out of a step over ranges or of attention whose key ranges need merging (reading
    // what the other threads wrote is the slow part then), else by the thread that finished
    // the phase before.
    Plan::Phase input;
    input.kind = Plan::Phase::Kind::Input;
    input.step = step;
    const bool merge = !plan.tasks.empty() && plan.tasks.back().kind == Plan::Task::Kind::Merge &&
                       plan.phases[plan.tasks.back().phase].problem.out == x && plan.tasks.size() > plan.pendingTasks;
    if (!step.fn && !merge) {
        plan.tasks.push_back({Plan::Task::Kind::Prepare, nullptr, 0, {}, 0, plan.phases.size()});
        plan.addPhase(phase);
        return;
    }
    int64_t granule = std::max<int64_t>(1, step.granule);
    if (merge) {
        input.mergeFrom = plan.tasks.back().phase;
        plan.tasks.pop_back();
        granule = std::lcm(granule, int64_t{plan.phases[input.mergeFrom].problem.headDim});
    }
    // The threads prepare their own ranges of the input when these can be whole super-blocks of
    // groups (4-bit weights interleave the groups of one at byte granularity: threads writing
    // one super-block would pass its cache lines back and forth) and there are at least two.
    const int64_t cols = added.front().matrix->cols();
    int64_t prepareGranule = 1;
    for (const Product& product : added) {
        const WeightView& w = product.matrix->view();
        if (w.bits != 0) prepareGranule = std::lcm(prepareGranule, w.groupSize * (w.bits == 4 ? kGroupLanes : 1));
    }
    input.prepares = cols >= 2 * prepareGranule;
    if (input.prepares) granule = std::lcm(granule, prepareGranule);
    const int64_t granules = (cols + granule - 1) / granule;
    input.unitElements = granule * ((granules + plan.threads - 1) / plan.threads);
    input.unitCount = (cols + input.unitElements - 1) / input.unitElements;
    plan.addPhase(input);
    if (!input.prepares) plan.tasks.push_back({Plan::Task::Kind::Prepare, nullptr, 0, {}, 0, plan.phases.size()});
    plan.addPhase(phase);
}

void DecodeStep::attention(const float* q, const uint16_t* k, const uint16_t* v, int64_t capacity,
                           int64_t position, int nHeads, int nKvHeads, int headDim, float scale, float* out) {
    assert(nKvHeads > 0 && nHeads % nKvHeads == 0 && position < capacity && capacity % kKeyTile == 0);
    Plan& plan = *m_plan;
    plan.begin();
    Plan::Phase phase;
    phase.kind = Plan::Phase::Kind::Attention;
    phase.problem = {q, k, v, capacity, position, 1, nHeads, nKvHeads, headDim, scale, out};
    phase.splits = keySplits(position + 1, nKvHeads, plan.threads);
    phase.unitCount = nKvHeads * phase.splits.count;
    plan.addPhase(phase);
    if (phase.splits.count > 1) {
        plan.stateFloats = std::max(plan.stateFloats, static_cast<size_t>(phase.unitCount * stateFloats(phase.problem)));
        plan.tasks.push_back({Plan::Task::Kind::Merge, nullptr, 0, {}, 0, plan.phases.size() - 1});
    }
}

void DecodeStep::run() {
    Plan& plan = *m_plan;
    const KernelTable& table = activeKernels();
    if (plan.prepared.size() < plan.preparedFloats) plan.prepared.resize(plan.preparedFloats);
    if (plan.states.size() < plan.stateFloats) plan.states.resize(plan.stateFloats);
    const size_t phaseCount = plan.phases.size();
    // Units finished before each phase, and the tags of the phases.
    std::vector<int64_t>& before = plan.before;
    before.assign(phaseCount + 1, 0);
    for (size_t p = 0; p < phaseCount; ++p) before[p + 1] = before[p] + plan.phases[p].unitCount;
    const int nth = std::min(plan.threads, threadsFor(plan.work));
    SlotCounter* const counters = plan.counters.get(plan.threads);
    const uint64_t firstTag = plan.tag + 1;
    plan.tag += phaseCount;
    plan.done.value.store(0, std::memory_order_relaxed);
    plan.opened.value.store(0, std::memory_order_relaxed);

    // The serial work before phase p (p = phaseCount: after the last), then phase p opens.
    auto open = [&](size_t p) {
        if (p < phaseCount) {
            plan.runTasks(table, plan.phases[p].firstTask, plan.phases[p].taskCount);
        } else {
            plan.runTasks(table, plan.pendingTasks, plan.tasks.size() - plan.pendingTasks);
        }
        plan.opened.value.store(static_cast<int64_t>(p) + 1, std::memory_order_release);
    };
    ThreadPool::shared().runShared(nth, [&](int slot) {
        if (slot == 0) open(0);
        for (size_t p = 0;;) {
            // While phase p is not open (the others finish the one before it, or the serial work
            // before it runs), this thread asks for what it will read first in it: memory is
            // otherwise idle then.
            Plan::Range ranges[4];
            // An input phase is other threads' writes: then the weights of the products after it.
            size_t ahead = p;
            if (ahead < phaseCount && plan.phases[ahead].kind == Plan::Phase::Kind::Input) ++ahead;
            const int count = ahead < phaseCount ? plan.firstReads(plan.phases[ahead], slot, nth, ranges) : 0;
            int r = 0;
            size_t offset = 0;
            int64_t opened;
            while ((opened = plan.opened.value.load(std::memory_order_acquire)) <= static_cast<int64_t>(p)) {
                if (r == count) {
                    cpuRelax();
                    continue;
                }
                for (int line = 0; line < 8 && offset < ranges[r].bytes; ++line, offset += 64) {
                    __builtin_prefetch(ranges[r].begin + offset, 0, 2);
                }
                if (offset >= ranges[r].bytes) {
                    ++r;
                    offset = 0;
                }
            }
            p = static_cast<size_t>(opened) - 1;  // a late thread joins the phase going on
            if (p >= phaseCount) return;
            const Plan::Phase& phase = plan.phases[p];
            takeUnits(slot, nth, phase.unitCount, firstTag + p, counters, [&](int64_t u) {
                plan.compute(table, phase, u);
                // The thread that finishes the phase's last unit sees every unit's results.
                if (plan.done.value.fetch_add(1, std::memory_order_acq_rel) + 1 == before[p + 1]) open(p + 1);
            });
            ++p;
        }
    });
    plan.phases.clear();
    plan.tasks.clear();
    plan.pendingTasks = 0;
    plan.products.clear();
    plan.units.clear();
    plan.work = 0;
}

}  // namespace haldimere::runtime::kernels
