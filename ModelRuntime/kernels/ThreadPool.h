// The process's one pool of worker threads for the kernels. Work is split by thread index
// (ith of nth) and every run ends at a barrier; kernels with phases can also meet at barrier()
// inside a run. Workers poll for about a millisecond between runs, then sleep, so decode's many
// short products and its tokens pay no wake-up cost while an idle program uses no CPU. A run
// started from inside a run (a kernel called by another's work) runs on the calling thread
// alone.
#pragma once

#include <functional>
#include <memory>

namespace haldimere::runtime::kernels {

// One step of a spinning wait: tells the core that this thread is waiting on memory.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

class ThreadPool {
  public:
    // One per process, sized to the physical cores this process may run on.
    static ThreadPool& shared();

    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Threads used by the kernels, the calling thread included.
    int threadCount() const;
    // Resizes the pool (n >= 1; benchmarks and tests). Not while a run is in progress.
    void setThreadCount(int n);
    // Calls fn(ith, nth) for ith in [0, nth) on nth threads (the caller is thread 0) and returns
    // when all have finished. nth is capped at threadCount(). Runs are serialised.
    void run(int nth, const std::function<void(int ith, int nth)>& fn);
    // Calls fn(slot) on this thread (slot 0) and on up to nth - 1 workers (each its own slot below
    // nth), each that starts before the work is done; fn must take its work from shared state
    // (e.g. an atomic counter) until none is left, or may start with work set aside for its slot
    // if another slot can take that over. Returns when every call has returned. Products and
    // attention use this, so a worker the system is slow to schedule (a busy machine) holds
    // nothing up.
    void runShared(int nth, const std::function<void(int slot)>& fn);
    // Inside run: waits until all nth threads of the run have reached it.
    void barrier();

    // The number of physical cores available to this process (at least 1).
    static int physicalCores();

  private:
    explicit ThreadPool(int n);
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace haldimere::runtime::kernels
