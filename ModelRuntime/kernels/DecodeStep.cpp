// A decode step's phases on the pool: units taken per slot with tagged counters, a count of
// finished units that tells the thread finishing a phase to do the serial work and open the next.
// Attention split into key ranges is merged inside its phase, a kv head at a time, by the thread
// that finishes the kv head's last range: a phase of its own would cost another round of waiting
// for every thread.
#include "ModelRuntime/kernels/DecodeStep.h"

#include "ModelRuntime/kernels/Cpu.h"
#include "ModelRuntime/kernels/KernelTable.h"
#include "ModelRuntime/kernels/Scheduling.h"
#include "ModelRuntime/kernels/ThreadPool.h"

#include <algorithm>
#include <cassert>
#include <numeric>
#include <thread>

namespace haldimere::runtime::kernels {
namespace {

// Pauses (about 20 ns each) before a waiting thread yields its core: about 0.1 ms, longer than
// a phase waits for its last unit when every thread runs.
constexpr int spinsBeforeYield = 5000;

} // namespace

struct DecodeStep::Plan {
    // Serial work done before a phase: the caller's function, or the preparation of a products
    // phase's input.
    struct Task {
        enum class Kind { serial, range, prepare } kind;
        const std::function<void(int64_t)>* fn = nullptr;
        int64_t argument = 0;
        InputStep step; // Range: the step, over [0, elements)
        int64_t elements = 0;
        size_t phase = 0; // Prepare: the phase
    };
    struct Phase {
        enum class Kind { rows, attention, input } kind = Kind::rows;
        int64_t unitCount = 0;
        size_t firstTask = 0, taskCount = 0; // the serial work before the phase
        // Products: [firstProduct, +productCount) of products, cut into units.
        size_t firstProduct = 0, productCount = 0;
        RowsCut cut;
        const float* x = nullptr;
        // Attention, and the new row's key and value to store first ([nKvHeads][headDim]).
        AttentionProblem problem{};
        KeySplits splits;
        uint16_t* keys = nullptr;
        uint16_t* values = nullptr;
        const float* newKey = nullptr;
        const float* newValue = nullptr;
        // Input: the next phase's input in units of unitElements elements, each passed through
        // step first.
        InputStep step;
        int64_t unitElements = 0;
        bool prepares = false; // else the thread that finishes the phase prepares all of it
    };
    int threads = 1;
    int running = 1; // the threads of the run going on
    std::vector<Phase> phases;
    std::vector<Task> tasks;
    size_t pendingTasks = 0; // tasks from here on come before the next phase
    std::vector<Product> products;
    std::vector<size_t> offsets, strides; // prepared input of each product
    std::vector<char> owner;
    int64_t work = 0;          // of all the products
    size_t preparedNeeded = 0; // floats: the most any phase prepares
    size_t statesNeeded = 0;   // floats: the most any attention phase keeps
    std::vector<float> prepared, states;
    std::vector<int64_t> before; // units finished before each phase

    SlotCounters counters;
    std::unique_ptr<WorkCounter<int64_t>[]> rangesDone; // of each kv head, in an attention phase
    int kvHeadsNeeded = 0, kvHeadsHeld = 0;
    uint64_t tag = 0;            // the tag of the last phase run
    WorkCounter<int64_t> done;   // units finished in this step
    WorkCounter<int64_t> opened; // phases open: phase p may be worked on once opened > p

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

    // The products of a Rows phase.
    std::span<const Product> productsOf(const Phase& phase) const {
        return std::span(products).subspan(phase.firstProduct, phase.productCount);
    }

    void runTasks(const KernelTable& table, size_t first, size_t count) {
        for (size_t t = first; t < first + count; ++t) {
            const Task& task = tasks[t];
            switch (task.kind) {
            case Task::Kind::serial:
                (*task.fn)(task.argument);
                break;
            case Task::Kind::range:
                (*task.step.fn)(task.step.argument, 0, task.elements);
                break;
            case Task::Kind::prepare: {
                const Phase& phase = phases[task.phase];
                prepareInputs(table, productsOf(phase), phase.x, 1,
                              offsets.data() + phase.firstProduct,
                              strides.data() + phase.firstProduct,
                              owner.data() + phase.firstProduct, prepared.data());
                break;
            }
            }
        }
    }

    // What slot's first units of a phase read, as up to six ranges of memory: the weights, scales
    // and biases of its first rows (up to headStart bytes of weights), or the keys and values of
    // its first two attention items. A thread waiting for the serial work before a phase has time
    // to ask for more than its first unit of rows.
    struct Range {
        const char* begin;
        size_t bytes;
    };
    static constexpr int maxReads = 6;
    int firstReads(const Phase& phase, int slot, int nth, Range* ranges) const {
        const int64_t u0 = phase.unitCount * slot / nth, u1 = phase.unitCount * (slot + 1) / nth;
        if (u0 >= u1 || phase.kind == Phase::Kind::input) return 0;
        if (phase.kind == Phase::Kind::rows) {
            // The kernel's own prefetches run ahead of it from there.
            constexpr int64_t headStart = int64_t{256} << 10;
            const auto span = productsOf(phase);
            int64_t budget = headStart;
            int count = 0;
            for (int64_t u = u0; u < u1 && budget > 0 && count + 3 <= maxReads;) {
                // The slot's rows of this product: its units are consecutive rows, whole blocks.
                const auto [p, r0, firstEnd] = unitAt(span, phase.cut, u);
                const WeightView& w = span[p].matrix->view();
                const int64_t rowBytes = streamRowBytes(w);
                int64_t r1 = firstEnd;
                for (++u; u < u1 && (r1 - r0) * rowBytes < budget; ++u) {
                    const RowsUnit next = unitAt(span, phase.cut, u);
                    if (next.product != p) break;
                    r1 = next.r1;
                }
                const int64_t rows = std::min(r1 - r0, (budget + rowBytes - 1) / rowBytes);
                budget -= rows * rowBytes;
                // A packed quantised weight's scales and biases are in that range.
                ranges[count++] = {static_cast<const char*>(w.data) + r0 * rowBytes,
                                   static_cast<size_t>(rows * rowBytes)};
            }
            return count;
        }
        const AttentionProblem& a = phase.problem;
        const int64_t keys = a.start + a.n;
        int count = 0;
        for (int64_t u = u0; u < std::min(u1, u0 + 2); ++u) {
            const int64_t kvHead = u / phase.splits.count;
            const int64_t k0 = u % phase.splits.count * phase.splits.keys;
            const int64_t k1 = std::min(keys, k0 + phase.splits.keys);
            const auto bytes = static_cast<size_t>((k1 - k0) * a.headDim * 2);
            ranges[count++] = {reinterpret_cast<const char*>(a.k + kvHead * a.capacity * a.headDim +
                                                             keyIndex(k0, 0, a.headDim)),
                               bytes};
            ranges[count++] = {
                reinterpret_cast<const char*>(a.v + (kvHead * a.capacity + k0) * a.headDim), bytes};
        }
        return count;
    }

    // The new row's key and value of item u's kv head go into the cache by the item whose range
    // ends with them, just before it reads them: the thread that attends over a kv head's last
    // keys has their cache lines already, and the serial work before the phase is shorter.
    static void storeNewRow(const Phase& phase, int64_t u) {
        const AttentionProblem& a = phase.problem;
        if (u % phase.splits.count != a.start / phase.splits.keys) return;
        const int64_t kvHead = u / phase.splits.count, d = a.headDim;
        storeKeys(phase.newKey + kvHead * d, 1, 1, a.headDim, a.capacity, a.start,
                  phase.keys + kvHead * a.capacity * d);
        storeHalves(phase.newValue + kvHead * d, 1, 1, a.headDim, a.capacity, a.start,
                    phase.values + kvHead * a.capacity * d);
    }

    void compute(const KernelTable& table, const Phase& phase, int64_t u) {
        if (phase.kind == Phase::Kind::input) {
            const Phase& next = (&phase)[1]; // the products it makes the input of
            const int64_t cols = products[next.firstProduct].matrix->cols();
            const int64_t k0 = u * phase.unitElements, k1 = std::min(cols, k0 + phase.unitElements);
            if (phase.step.fn) (*phase.step.fn)(phase.step.argument, k0, k1);
            if (!phase.prepares) return;
            for (size_t p = next.firstProduct; p < next.firstProduct + next.productCount; ++p) {
                if (owner[p])
                    table.prepareInput(products[p].matrix->view(), next.x, k0, k1,
                                       prepared.data() + offsets[p]);
            }
            return;
        }
        if (phase.kind == Phase::Kind::attention) {
            const int64_t splits = phase.splits.count;
            storeNewRow(phase, u);
            attentionItem(table.attention, phase.problem, phase.splits, u,
                          splits > 1 ? states.data() : nullptr);
            if (splits == 1) return;
            // The last of a kv head's ranges to finish sees the others' states.
            const int64_t kvHead = u / splits;
            if (rangesDone[kvHead].value.fetch_add(1, std::memory_order_acq_rel) + 1 < splits)
                return;
            const int group = phase.problem.nHeads / phase.problem.nKvHeads;
            mergeStates(phase.problem, splits, states.data(), static_cast<int>(kvHead) * group,
                        static_cast<int>(kvHead + 1) * group);
            return;
        }
        const auto span = productsOf(phase);
        const auto [p, r0, r1] = unitAt(span, phase.cut, u);
        table.decodeRows(span[p].matrix->view(), prepared.data() + offsets[phase.firstProduct + p],
                         r0, r1, span[p].y + r0, running);
    }
};

DecodeStep::DecodeStep() : plan_(std::make_unique<Plan>()) {}

DecodeStep::~DecodeStep() = default;

void DecodeStep::serial(const std::function<void(int64_t)>& fn, int64_t argument) {
    plan_->begin();
    plan_->tasks.push_back({Plan::Task::Kind::serial, &fn, argument, {}, 0, 0});
}

void DecodeStep::products(std::span<const Product> list, const float* x, InputStep step) {
    Plan& plan = *plan_;
    plan.begin();
    Plan::Phase phase;
    phase.firstProduct = plan.products.size();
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
            plan.tasks.push_back(
                {Plan::Task::Kind::range, nullptr, 0, step, list.front().matrix->cols(), 0});
        }
        return;
    }
    const auto added = std::span(plan.products).subspan(phase.firstProduct);
    plan.offsets.resize(plan.products.size());
    plan.strides.resize(plan.products.size());
    plan.owner.resize(plan.products.size());
    const size_t floats = planInputs(
        activeKernels(), added, 1, plan.offsets.data() + phase.firstProduct,
        plan.strides.data() + phase.firstProduct, plan.owner.data() + phase.firstProduct);
    plan.preparedNeeded = std::max(plan.preparedNeeded, floats);
    phase.cut = cutUnits(added, plan.threads);
    phase.unitCount = phase.cut.count;

    // The input is prepared once whatever computes it is done: by the threads together when it
    // comes out of a step over ranges (reading what the other threads wrote is the slow part
    // then), else by the thread that finished the phase before.
    Plan::Phase input;
    input.kind = Plan::Phase::Kind::input;
    input.step = step;
    if (!step.fn) {
        plan.tasks.push_back({Plan::Task::Kind::prepare, nullptr, 0, {}, 0, plan.phases.size()});
        plan.addPhase(phase);
        return;
    }
    int64_t granule = std::max<int64_t>(1, step.granule);
    // The threads prepare their own ranges of the input when these can be whole super-blocks of
    // groups (quantised weights interleave the groups of one at byte granularity: threads writing
    // one super-block would pass its cache lines back and forth) and there are at least two.
    const int64_t cols = added.front().matrix->cols();
    int64_t prepareGranule = 1;
    for (const Product& product : added) {
        const WeightView& w = product.matrix->view();
        if (w.bits != 0) prepareGranule = std::lcm(prepareGranule, w.groupSize * groupLanes);
    }
    input.prepares = cols >= 2 * prepareGranule;
    if (input.prepares) granule = std::lcm(granule, prepareGranule);
    const int64_t granules = (cols + granule - 1) / granule;
    input.unitElements = granule * ((granules + plan.threads - 1) / plan.threads);
    input.unitCount = (cols + input.unitElements - 1) / input.unitElements;
    plan.addPhase(input);
    if (!input.prepares)
        plan.tasks.push_back({Plan::Task::Kind::prepare, nullptr, 0, {}, 0, plan.phases.size()});
    plan.addPhase(phase);
}

void DecodeStep::attention(const float* q, const float* key, const float* value, uint16_t* k,
                           uint16_t* v, int64_t capacity, int64_t position, int nHeads,
                           int nKvHeads, int headDim, float scale, float* out) {
    assert(nKvHeads > 0 && nHeads % nKvHeads == 0 && position < capacity &&
           capacity % keyTile == 0);
    Plan& plan = *plan_;
    plan.begin();
    Plan::Phase phase;
    phase.kind = Plan::Phase::Kind::attention;
    phase.problem = {q, k, v, capacity, position, 1, nHeads, nKvHeads, headDim, scale, out};
    phase.keys = k;
    phase.values = v;
    phase.newKey = key;
    phase.newValue = value;
    phase.splits = keySplits(position + 1, nKvHeads, plan.threads);
    phase.unitCount = nKvHeads * phase.splits.count;
    plan.addPhase(phase);
    if (phase.splits.count > 1) {
        plan.statesNeeded = std::max(
            plan.statesNeeded, static_cast<size_t>(phase.unitCount * stateFloats(phase.problem)));
        plan.kvHeadsNeeded = std::max(plan.kvHeadsNeeded, nKvHeads);
    }
}

void DecodeStep::run() {
    Plan& plan = *plan_;
    const KernelTable& table = activeKernels();
    if (plan.prepared.size() < plan.preparedNeeded) plan.prepared.resize(plan.preparedNeeded);
    if (plan.states.size() < plan.statesNeeded) plan.states.resize(plan.statesNeeded);
    if (plan.kvHeadsHeld < plan.kvHeadsNeeded) {
        plan.rangesDone =
            std::make_unique<WorkCounter<int64_t>[]>(static_cast<size_t>(plan.kvHeadsNeeded));
        plan.kvHeadsHeld = plan.kvHeadsNeeded;
    }
    const size_t phaseCount = plan.phases.size();
    // Units finished before each phase, and the tags of the phases.
    std::vector<int64_t>& before = plan.before;
    before.assign(phaseCount + 1, 0);
    for (size_t p = 0; p < phaseCount; ++p)
        before[p + 1] = before[p] + plan.phases[p].unitCount;
    const int nth = std::min(plan.threads, threadsFor(plan.work));
    plan.running = nth;
    SlotCounter* const counters = plan.counters.get(plan.threads);
    const uint64_t firstTag = plan.tag + 1;
    plan.tag += phaseCount;
    plan.done.value.store(0, std::memory_order_relaxed);
    plan.opened.value.store(0, std::memory_order_relaxed);

    // The serial work before phase p (p = phaseCount: after the last), then phase p opens.
    auto open = [&](size_t p) {
        if (p < phaseCount) {
            plan.runTasks(table, plan.phases[p].firstTask, plan.phases[p].taskCount);
            const Plan::Phase& phase = plan.phases[p];
            if (phase.kind == Plan::Phase::Kind::attention && phase.splits.count > 1) {
                for (int h = 0; h < phase.problem.nKvHeads; ++h)
                    plan.rangesDone[h].value.store(0, std::memory_order_relaxed);
            }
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
            Plan::Range ranges[Plan::maxReads + 4];
            // An input phase is other threads' writes: then the weights of the products after it.
            size_t ahead = p;
            if (ahead < phaseCount && plan.phases[ahead].kind == Plan::Phase::Kind::input) ++ahead;
            int count =
                ahead < phaseCount ? plan.firstReads(plan.phases[ahead], slot, nth, ranges) : 0;
            // Attention right after that reads the cache, which takes longer than it computes.
            if (ahead + 1 < phaseCount &&
                plan.phases[ahead + 1].kind == Plan::Phase::Kind::attention) {
                count += plan.firstReads(plan.phases[ahead + 1], slot, nth, ranges + count);
            }
            int r = 0;
            size_t offset = 0;
            int spins = 0;
            int64_t opened;
            while ((opened = plan.opened.value.load(std::memory_order_acquire)) <=
                   static_cast<int64_t>(p)) {
                if (r == count) {
                    // A wait this long means the thread it waits for is not running (more threads
                    // than the machine gives the program): let it have the core.
                    if (++spins > spinsBeforeYield) {
                        std::this_thread::yield();
                    } else {
                        cpuRelax();
                    }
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
            p = static_cast<size_t>(opened) - 1; // a late thread joins the phase going on
            if (p >= phaseCount) return;
            const Plan::Phase& phase = plan.phases[p];
            // Each thread counts its units once it has none left to take: a count per unit made
            // every unit a round trip to the other cores. The thread whose count completes the
            // phase sees every unit's results.
            int64_t finished = 0;
            takeUnits(slot, nth, phase.unitCount, firstTag + p, counters, [&](int64_t u) {
                plan.compute(table, phase, u);
                ++finished;
            });
            if (finished > 0 &&
                plan.done.value.fetch_add(finished, std::memory_order_acq_rel) + finished ==
                    before[p + 1]) {
                open(p + 1);
            }
            ++p;
        }
    });
    clear();
}

void DecodeStep::clear() {
    Plan& plan = *plan_;
    plan.phases.clear();
    plan.tasks.clear();
    plan.pendingTasks = 0;
    plan.products.clear();
    plan.work = 0;
}

} // namespace haldimere::runtime::kernels
