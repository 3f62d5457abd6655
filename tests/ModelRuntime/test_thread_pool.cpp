// The shared pool: every index of a run is called once, barriers separate phases, shared runs
// do every item once whoever takes part, and resizing between runs works.
#include "ModelRuntime/kernels/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace haldimere::runtime::kernels {
namespace {

TEST(ThreadPool, CallsEachIndexOnceAndSeparatesPhasesAtBarriers) {
    ThreadPool& pool = ThreadPool::shared();
    const int original = pool.threadCount();
    for (int size : {1, 2, 4}) {
        pool.setThreadCount(size);
        EXPECT_EQ(pool.threadCount(), size);
        for (int nth : {1, 2, 3, 4, 9}) {
            const int used = std::min(nth, size);
            for (int round = 0; round < 50; ++round) {
                std::vector<std::atomic<int>> calls(used);
                std::vector<int> phase1(used, 0);
                std::atomic<int> wrong{0};
                pool.run(nth, [&](int ith, int threads) {
                    if (threads != used) ++wrong;
                    ++calls[ith];
                    phase1[ith] = round + ith;
                    pool.barrier();
                    // After the barrier every thread sees every other thread's first phase.
                    for (int j = 0; j < threads; ++j) {
                        if (phase1[j] != round + j) ++wrong;
                    }
                    pool.barrier();
                });
                ASSERT_EQ(wrong.load(), 0) << "size " << size << " nth " << nth;
                for (int i = 0; i < used; ++i)
                    ASSERT_EQ(calls[i].load(), 1);
            }
        }
    }
    pool.setThreadCount(original);
    EXPECT_GE(ThreadPool::physicalCores(), 1);
}

TEST(ThreadPool, SharedRunsDoEveryItemOnceAndMixWithIndexedRuns) {
    ThreadPool& pool = ThreadPool::shared();
    const int original = pool.threadCount();
    for (int size : {1, 3}) {
        pool.setThreadCount(size);
        for (int round = 0; round < 200; ++round) {
            const int items = round % 7 == 0 ? 1 : 37;
            std::vector<std::atomic<int>> done(items);
            std::atomic<int> next{0};
            std::vector<std::atomic<int>> slots(size);
            pool.runShared(size, [&](int slot) {
                ASSERT_TRUE(slot >= 0 && slot < size);
                ++slots[slot];
                for (int item; (item = next.fetch_add(1)) < items;)
                    ++done[item];
            });
            for (int i = 0; i < size; ++i)
                ASSERT_LE(slots[i].load(), 1) << "round " << round;
            ASSERT_EQ(slots[0].load(), 1) << "the caller is slot 0";
            for (int i = 0; i < items; ++i)
                ASSERT_EQ(done[i].load(), 1) << "round " << round;
            // An indexed run right after: workers late for the shared run must not take part in
            // this one as if it were theirs.
            std::vector<std::atomic<int>> calls(size);
            pool.run(size, [&](int ith, int) { ++calls[ith]; });
            for (int i = 0; i < size; ++i)
                ASSERT_EQ(calls[i].load(), 1) << "round " << round;
        }
    }
    pool.setThreadCount(original);
}

TEST(ThreadPool, ARunStartedInsideARunRunsOnItsThreadAlone) {
    // A decode step's serial work calls kernels that may use the pool; they must neither wait
    // for the run they are in (nor at its barriers) nor hand work to its threads.
    ThreadPool& pool = ThreadPool::shared();
    const int original = pool.threadCount();
    pool.setThreadCount(3);
    std::atomic<int> wrong{0}, inner{0};
    auto nested = [&] {
        pool.run(3, [&](int ith, int nth) {
            if (ith != 0 || nth != 1) ++wrong;
            pool.barrier(); // no one else to wait for
            ++inner;
        });
        pool.runShared(3, [&](int slot) {
            if (slot != 0) ++wrong;
            ++inner;
        });
    };
    pool.run(3, [&](int ith, int) {
        if (ith == 1) nested();
    });
    pool.runShared(3, [&](int slot) {
        if (slot == 0) nested();
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(inner.load(), 4);
    pool.setThreadCount(original);
}

} // namespace
} // namespace haldimere::runtime::kernels
