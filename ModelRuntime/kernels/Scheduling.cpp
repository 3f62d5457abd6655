// The work-sharing helpers of the kernels (see Scheduling.h).
#include "ModelRuntime/kernels/Scheduling.h"

#include "ModelRuntime/kernels/ThreadPool.h"

#include <algorithm>
#include <cmath>

namespace haldimere::runtime::kernels {
namespace {

// Below this much work per thread, waking more threads costs more than it saves.
constexpr int64_t minWorkPerThread = 1 << 15;

// Whether prepareInput gives the same floats for both weights (it depends only on the form).
bool sameInputForm(const WeightView& a, const WeightView& b) {
    // Type and data are not compared because the generic prepareInput reads only bits, groupSize
    // and cols: it copies x and, for quantised weights, appends the per-group sums of x.
    return a.bits == b.bits && a.groupSize == b.groupSize && a.cols == b.cols;
}

} // namespace

int threadsFor(int64_t work) {
    // One thread per 32768 units of work, at least one, capped at the pool's size; for example,
    // work of 100000 gives 3 threads and work of 1000 gives 1.
    const int64_t useful = std::max<int64_t>(1, work / minWorkPerThread);
    return static_cast<int>(std::min<int64_t>(ThreadPool::shared().threadCount(), useful));
}

float* threadScratch(size_t floats) {
    // The buffer grows and never shrinks, and old contents are not cleared. A later call on the
    // same thread asking for more floats may reallocate it and invalidate the pointer returned
    // before.
    thread_local std::vector<float> scratch;
    if (scratch.size() < floats) scratch.resize(floats);
    return scratch.data();
}

RowsCut cutUnits(std::span<const Product> products, int nth) {
    constexpr int64_t unitsPerThread = 8;
    constexpr int64_t minUnitBytes = 64 << 10;
    int64_t rows = 0, bytes = 0;
    for (const Product& product : products) {
        rows += product.matrix->rows();
        bytes += static_cast<int64_t>(product.matrix->bytes());
    }
    // One part per 64 KiB of weights, clamped between one and eight per thread. For example, 1 MiB
    // with nth 4 gives clamp(16, 4, 32) = 16 parts, and 4096 rows give ceil(4096/16) = 256 rows
    // per unit, rounded up to a multiple of rowBlock and never below it.
    const int64_t parts = std::clamp<int64_t>(bytes / minUnitBytes, nth, unitsPerThread * nth);
    RowsCut cut;
    cut.unitRows = std::max<int64_t>(rowBlock, (rows + parts - 1) / parts + rowBlock - 1) /
                   rowBlock * rowBlock;
    for (const Product& product : products)
        cut.count += (product.matrix->rows() + cut.unitRows - 1) / cut.unitRows;
    return cut;
}

// offsets, strides and owner each need products.size() entries. A product whose form matches an
// earlier owner points at that owner's buffer, and only owners add strides*n floats to the total.
size_t planInputs(const KernelTable& table, std::span<const Product> products, int64_t n,
                  size_t* offsets, size_t* strides, char* owner) {
    size_t total = 0;
    for (size_t p = 0; p < products.size(); ++p) {
        const WeightView& w = products[p].matrix->view();
        owner[p] = 1;
        // Only earlier owners are searched, so the first product of each form owns the buffer.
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

void prepareInputs(const KernelTable& table, std::span<const Product> products, const float* x,
                   int64_t n, const size_t* offsets, const size_t* strides, const char* owner,
                   float* prepared) {
    for (size_t p = 0; p < products.size(); ++p) {
        // Shared buffers were filled by their owner, and each token t is prepared over its full
        // column range at offset + t*stride.
        if (!owner[p]) continue;
        const WeightView& w = products[p].matrix->view();
        for (int64_t t = 0; t < n; ++t) {
            table.prepareInput(w, x + t * w.cols, 0, w.cols,
                               prepared + offsets[p] + t * strides[p]);
        }
    }
}

KeySplits keySplits(int64_t keys, int nKvHeads, int maxThreads) {
    constexpr int64_t minKeysPerSplit = 128;
    KeySplits splits;
    // About one range per thread: more, shorter ranges each pay for starting cold and for their
    // share of the merge, and measured slower.
    splits.count = std::min<int64_t>((maxThreads + nKvHeads - 1) / nKvHeads,
                                     std::max<int64_t>(1, keys / minKeysPerSplit));
    // Range length is rounded up to a multiple of keyTile, so the later ranges can end past the
    // last key, and attentionItem clips them.
    splits.keys = ((keys + splits.count - 1) / splits.count + keyTile - 1) / keyTile * keyTile;
    return splits;
}

int64_t stateFloats(const AttentionProblem& p) {
    // Per kv head: group heads times n rows, each holding a maximum, a sum and headDim
    // accumulators, in the layout the generic kernel writes to partial.
    return int64_t{p.nHeads / p.nKvHeads} * p.n * (p.headDim + 2);
}

void attentionItem(const AttentionKernel& kernel, const AttentionProblem& p, KeySplits splits,
                   int64_t item, float* states) {
    // Items run kvHead-major: item = kvHead * splits.count + split.
    const int kvHead = static_cast<int>(item / splits.count);
    const int64_t split = item % splits.count;
    const int64_t keys = p.start + p.n;
    const KeyRange range{split * splits.keys, std::min(keys, (split + 1) * splits.keys)};
    float* scratch = threadScratch(kernel.scratchFloats(p));
    kernel.rows(p, kvHead, 0, p.n, range, scratch,
                states ? states + item * stateFloats(p) : nullptr);
}

// Each split's sum and accumulators are rescaled by e^(its maximum - the overall maximum) and
// added, then divided by the combined sum; h0 and h1 let callers share heads across threads.
void mergeStates(const AttentionProblem& p, int64_t splits, const float* states, int h0, int h1) {
    const int group = p.nHeads / p.nKvHeads;
    const int64_t perItem = stateFloats(p);
    for (int head = h0; head < h1; ++head) {
        const int kvHead = head / group, h = head % group;
        for (int64_t i = 0; i < p.n; ++i) {
            const int64_t slot = (h * p.n + i) * (p.headDim + 2);
            // Splits of one kv head sit next to each other, matching the item numbering in
            // attentionItem.
            const float* first = states + kvHead * splits * perItem;
            float maximum = -INFINITY;
            for (int64_t s = 0; s < splits; ++s)
                maximum = std::max(maximum, first[s * perItem + slot]);
            float* o = p.out + (i * p.nHeads + kvHead * group + h) * p.headDim;
            std::fill(o, o + p.headDim, 0.0f);
            float sum = 0;
            for (int64_t s = 0; s < splits; ++s) {
                const float* state = first + s * perItem + slot;
                if (state[1] == 0) continue; // the range held no key this row sees
                // Below e^-88 a range's weight is lost against the largest one's anyway;
                // the library's expf would take its slow underflow path there.
                const float difference = state[0] - maximum;
                const float weight = difference < -88.0f ? 0.0f : std::exp(difference);
                sum += weight * state[1];
                for (int e = 0; e < p.headDim; ++e)
                    o[e] += weight * state[2 + e];
            }
            for (int e = 0; e < p.headDim; ++e)
                o[e] /= sum;
        }
    }
}

} // namespace haldimere::runtime::kernels
