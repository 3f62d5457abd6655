// The kernel paths this CPU supports, for tests that run the same check on each of them, and a
// guard that puts the best path and the pool's size back when a test ends.
#pragma once

#include "ModelRuntime/kernels/Cpu.h"
#include "ModelRuntime/kernels/ThreadPool.h"

#include <vector>

namespace haldimere::runtime::testing {

inline std::vector<kernels::KernelPath> supportedPaths() {
    std::vector<kernels::KernelPath> paths;
    for (auto path : kernels::allPaths) {
        if (kernels::pathSupported(path)) paths.push_back(path);
    }
    return paths;
}

struct PathGuard {
    int threads = kernels::ThreadPool::shared().threadCount();
    ~PathGuard() {
        kernels::forcePath(kernels::bestPath());
        kernels::ThreadPool::shared().setThreadCount(threads);
    }
};

} // namespace haldimere::runtime::testing
