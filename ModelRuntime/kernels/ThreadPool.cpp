// The shared worker pool. A run is published as one atomic word (a generation number, whether it
// is a shared run, and the number of threads taking part), so a worker that missed runs never
// mistakes an old run for a new one. Waiting spins for a short while and then sleeps on the word.
// A shared run does not wait for workers that have not started: the caller closes it once the
// work is gone and waits only for the workers inside, so a worker the system has not scheduled
// (a busy machine) delays nothing. Each worker says it is inside on a cache line of its own: a
// counter that all of them changed would pass its line from core to core once per worker.
#include "ModelRuntime/kernels/ThreadPool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace haldimere::runtime::kernels {
namespace {

// Some tens of microseconds of polling (a pause takes up to ~40 ns): longer than the gap between
// the products of one decode step.
constexpr int spinIterations = 2000;
// Then polling that offers the core to any other thread between looks, for longer than the gap
// between two decoded tokens (sampling, the caller's handling of the token), before the waiter
// sleeps. Waking a sleeping thread costs its waker tens of microseconds (more on a virtual
// machine, where an idle virtual CPU has to be rescheduled), once per worker and token.
constexpr std::chrono::microseconds yieldingPoll{1000};

// Waits until done(value of word) holds, polling first and then sleeping on the word; returns
// the value that satisfied it.
template <typename Done> uint32_t waitUntil(const std::atomic<uint32_t>& word, Done done) {
    for (int i = 0; i < spinIterations; ++i) {
        const uint32_t value = word.load(std::memory_order_acquire);
        if (done(value)) return value;
        cpuRelax();
    }
    const auto until = std::chrono::steady_clock::now() + yieldingPoll;
    do {
        const uint32_t value = word.load(std::memory_order_acquire);
        if (done(value)) return value;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    for (;;) {
        const uint32_t value = word.load(std::memory_order_acquire);
        if (done(value)) return value;
        word.wait(value, std::memory_order_acquire);
    }
}

// How many runs this thread is working in: a kernel called from inside one (a decode step's
// serial work) runs on that thread alone, as a run of its own where a barrier has no one to wait
// for.
thread_local int runDepth = 0;

struct InRun {
    InRun() { ++runDepth; }
    ~InRun() { --runDepth; }
};

} // namespace

struct ThreadPool::State {
    std::mutex runMutex; // one run at a time
    std::vector<std::thread> workers;
    int size = 1;

    // (generation << 9) | (shared run << 8) | threads taking part; 0 threads means stop.
    std::atomic<uint32_t> published{0};
    uint32_t generation = 0;
    const std::function<void(int, int)>* job = nullptr;
    const std::function<void(int)>* sharedJob = nullptr;
    int jobThreads = 1;
    std::atomic<uint32_t> pending{0}; // participating workers still running
    std::atomic<uint32_t> openRun{0}; // the published word of the shared run still open, or 0
    struct alignas(64) Flag {
        std::atomic<uint32_t> value{0};
    };
    std::unique_ptr<Flag[]> inside; // worker i is inside a shared run: inside[i - 1]

    std::atomic<uint32_t> barrierArrived{0};
    std::atomic<uint32_t> barrierPhase{0};

    // seen is the word at the worker's creation, so a run published before the thread first
    // looks is not missed.
    void workerLoop(int ith, uint32_t seen) {
        for (;;) {
            seen = waitUntil(published, [&](uint32_t value) { return value != seen; });
            const int nth = static_cast<int>(seen & 0xffu);
            if (nth == 0) return;
            if (ith >= nth) continue;
            if (seen & 0x100u) {
                // Sequentially consistent with the caller's closing: either the caller sees this
                // worker inside and waits for it, or this worker sees the run closed.
                std::atomic<uint32_t>& flag = inside[ith - 1].value;
                flag.store(1);
                if (openRun.load() == seen) {
                    InRun marked;
                    (*sharedJob)(ith);
                }
                flag.store(0);
                flag.notify_all();
                continue;
            }
            {
                InRun marked;
                (*job)(ith, nth);
            }
            if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) pending.notify_all();
        }
    }

    uint32_t publish(int nth, bool shared = false) {
        generation = (generation + 1) & 0x7fffffu;
        const uint32_t word =
            (generation << 9) | (shared ? 0x100u : 0u) | static_cast<uint32_t>(nth);
        if (shared) openRun.store(word);
        published.store(word, std::memory_order_release);
        published.notify_all();
        return word;
    }

    void start(int n) {
        size = n;
        inside = std::make_unique<Flag[]>(static_cast<size_t>(n - 1));
        const uint32_t current = published.load(std::memory_order_relaxed);
        for (int i = 1; i < n; ++i) {
            workers.emplace_back([this, i, current] { workerLoop(i, current); });
        }
    }

    void stop() {
        publish(0);
        for (std::thread& t : workers)
            t.join();
        workers.clear();
        size = 1;
    }
};

ThreadPool::ThreadPool(int n) : state_(std::make_unique<State>()) {
    state_->start(std::max(1, n));
}

ThreadPool::~ThreadPool() {
    state_->stop();
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool(physicalCores());
    return pool;
}

int ThreadPool::threadCount() const {
    return state_->size;
}

void ThreadPool::setThreadCount(int n) {
    assert(n >= 1 && n < 256);
    std::lock_guard lock(state_->runMutex);
    if (n == state_->size) return;
    state_->stop();
    state_->start(std::clamp(n, 1, 255));
}

void ThreadPool::run(int nth, const std::function<void(int, int)>& fn) {
    if (runDepth > 0) {
        InRun nested;
        fn(0, 1);
        return;
    }
    State& s = *state_;
    std::lock_guard lock(s.runMutex);
    InRun marked;
    nth = std::clamp(nth, 1, s.size);
    if (nth == 1) {
        s.jobThreads = 1;
        fn(0, 1);
        return;
    }
    s.job = &fn;
    s.jobThreads = nth;
    s.pending.store(static_cast<uint32_t>(nth - 1), std::memory_order_relaxed);
    s.barrierArrived.store(0, std::memory_order_relaxed);
    s.publish(nth);
    fn(0, nth);
    waitUntil(s.pending, [](uint32_t value) { return value == 0; });
    s.job = nullptr;
}

void ThreadPool::runShared(int nth, const std::function<void(int)>& fn) {
    if (runDepth > 0) {
        InRun nested;
        fn(0);
        return;
    }
    State& s = *state_;
    std::lock_guard lock(s.runMutex);
    InRun marked;
    nth = std::clamp(nth, 1, s.size);
    s.jobThreads = 1; // no barriers in a shared run
    if (nth > 1) {
        s.sharedJob = &fn;
        s.publish(nth, true);
    }
    fn(0);
    if (nth > 1) {
        s.openRun.store(0);
        for (int i = 0; i < nth - 1; ++i) {
            waitUntil(s.inside[i].value, [](uint32_t value) { return value == 0; });
        }
        s.sharedJob = nullptr;
    }
}

void ThreadPool::barrier() {
    if (runDepth > 1) return;
    State& s = *state_;
    const uint32_t nth = static_cast<uint32_t>(s.jobThreads);
    if (nth <= 1) return;
    const uint32_t phase = s.barrierPhase.load(std::memory_order_acquire);
    if (s.barrierArrived.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
        s.barrierArrived.store(0, std::memory_order_relaxed);
        s.barrierPhase.store(phase + 1, std::memory_order_release);
        s.barrierPhase.notify_all();
        return;
    }
    waitUntil(s.barrierPhase, [&](uint32_t value) { return value != phase; });
}

int ThreadPool::physicalCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }
    // Logical CPUs that share a core (hyper-threads) count once.
    std::set<std::pair<std::string, std::string>> cores;
    int logical = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        ++logical;
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        std::string package, core;
        std::ifstream(base + "physical_package_id") >> package;
        std::ifstream(base + "core_id") >> core;
        if (core.empty()) return std::max(1, CPU_COUNT(&allowed));
        cores.emplace(package, core);
    }
    return std::max(1, std::min(logical, static_cast<int>(cores.size())));
}

} // namespace haldimere::runtime::kernels
