// How the kernels share work among the pool's threads: units of rows handed out per slot, the
// decode products' prepared inputs, and decode attention split over ranges of keys. Only kernel
// sources include this header.
#pragma once

#include "ModelRuntime/kernels/KernelTable.h"
#include "ModelRuntime/kernels/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace haldimere::runtime::kernels {

// Threads worth using for this much work (multiply-adds), at most the pool's.
int threadsFor(int64_t work);

// Scratch that lives as long as the thread: pool threads are persistent, so growing it once
// saves an allocation (and its page faults) per product.
float* threadScratch(size_t floats);

// A counter that threads take work from, on a cache line of its own: otherwise every take would
// invalidate the caller's locals beside it, which all the threads read.
template <typename T> struct alignas(64) WorkCounter {
    std::atomic<T> value{0};
    T take(T count = 1) { return value.fetch_add(count, std::memory_order_relaxed); }
};

// Below this many floats per thread an elementwise step is cheaper on one thread than the pool's
// wake-up; a decode row (a few thousand floats) always runs inline.
constexpr int64_t minElementsPerThread = 1 << 14;

// Calls fn(begin, end) over ranges of [0, items), items of itemSize floats each: inline when the
// work is small, else in chunks handed out to the pool's threads.
template <typename Fn> void forChunks(int64_t items, int64_t itemSize, const Fn& fn) {
    if (items <= 0) return;
    ThreadPool& pool = ThreadPool::shared();
    const int64_t useful = items * itemSize / minElementsPerThread;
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

// A slot's count of taken units, tagged with the phase it counts (the upper 40 bits): a count of
// an earlier phase reads as none taken, so nothing needs resetting between phases, and a thread
// still looking at a phase that has ended takes nothing from the next.
struct alignas(64) SlotCounter {
    static constexpr int countBits = 24;
    std::atomic<uint64_t> value{0};

    int64_t taken(uint64_t tag, uint64_t word) const {
        return word >> countBits == tag
                   ? static_cast<int64_t>(word & ((uint64_t{1} << countBits) - 1))
                   : 0;
    }
    // The number of units of `count` this slot has left in phase tag.
    int64_t left(uint64_t tag, int64_t count) const {
        const uint64_t word = value.load(std::memory_order_relaxed);
        return word >> countBits > tag ? 0 : count - taken(tag, word);
    }
    // Takes the next of the slot's `count` units of phase tag; count when none is left.
    int64_t take(uint64_t tag, int64_t count) {
        uint64_t word = value.load(std::memory_order_relaxed);
        for (;;) {
            if (word >> countBits > tag) return count;
            const int64_t next = taken(tag, word);
            if (next >= count) return count;
            const uint64_t updated = (tag << countBits) | static_cast<uint64_t>(next + 1);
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
void takeUnits(int slot, int nth, int64_t count, uint64_t tag, SlotCounter* counters,
               const Compute& compute) {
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

// How the rows of products are cut into units: unitRows rows each, the last of each product
// fewer; count units in all.
struct RowsCut {
    int64_t unitRows = 1, count = 0;
};

// Cuts the rows of products into units for nth threads: about 1 / (8 nth) of them all each (a
// slot's units follow one another, so its reads stay one stream, and a thread the machine runs
// late leaves the others less to wait for), but not much under 64 KB of weights unless that
// leaves a thread without one; in whole blocks of rows.
RowsCut cutUnits(std::span<const Product> products, int nth);

// Unit u of the cut, its product counted from 0 in products. Worked out when taken, so that a
// decode step does not write out the units of every product for each token.
inline RowsUnit unitAt(std::span<const Product> products, RowsCut cut, int64_t u) {
    for (size_t p = 0;; ++p) {
        const int64_t rows = products[p].matrix->rows(),
                      units = (rows + cut.unitRows - 1) / cut.unitRows;
        if (u < units || p + 1 == products.size()) {
            return {p, u * cut.unitRows, std::min(rows, (u + 1) * cut.unitRows)};
        }
        u -= units;
    }
}

// Where each product's prepared input goes: each distinct form of input is prepared once, at
// [offset, offset + stride * n) from the first product's; owner says which products prepare.
// Returns the floats they take.
size_t planInputs(const KernelTable& table, std::span<const Product> products, int64_t n,
                  size_t* offsets, size_t* strides, char* owner);

// Prepares x's n rows for the products, where planInputs said.
void prepareInputs(const KernelTable& table, std::span<const Product> products, const float* x,
                   int64_t n, const size_t* offsets, const size_t* strides, const char* owner,
                   float* prepared);

// Decode attention (a few rows, few kv heads) also splits each kv head's keys into ranges,
// whose states are merged afterwards; the ranges start at a tile of keys.
struct KeySplits {
    int64_t count = 1, keys = 0; // ranges, keys per range
};

// The splits of keys for maxThreads threads over nKvHeads kv heads.
KeySplits keySplits(int64_t keys, int nKvHeads, int maxThreads);

// Floats of the states of one (kv head, range) item: each query head of the group and row holds
// [running maximum, sum of weights, headDim weighted values].
int64_t stateFloats(const AttentionProblem& p);

// Item (kv head, range) of decode attention with split keys, its states at
// states + item * stateFloats(p); without states (one range a kv head), its rows' outputs.
void attentionItem(const AttentionKernel& kernel, const AttentionProblem& p, KeySplits splits,
                   int64_t item, float* states);

// The outputs of query heads [h0, h1) from the states of all the ranges.
void mergeStates(const AttentionProblem& p, int64_t splits, const float* states, int h0, int h1);

} // namespace haldimere::runtime::kernels
