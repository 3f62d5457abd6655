// The shared pool: every index of a run is called once, barriers separate phases, and resizing
// between runs works.
#include "kernels/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace haldimere::runtime::kernels {
namespace {

TEST(ThreadPool, callsEachIndexOnceAndSeparatesPhasesAtBarriers) {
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
                for (int i = 0; i < used; ++i) ASSERT_EQ(calls[i].load(), 1);
            }
        }
    }
    pool.setThreadCount(original);
    EXPECT_GE(ThreadPool::physicalCores(), 1);
}

}  // namespace
}  // namespace haldimere::runtime::kernels
