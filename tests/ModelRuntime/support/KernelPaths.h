// The kernel paths this CPU supports, for tests that run the same check on each of them, and a
// guard that puts the best path, the choices of BF16 pair products and tile units and the pool's
// size back when a test ends.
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

// Whether to run a path's products without the tile units (AMX) and, where the path and the CPU
// have them, with them.
inline std::vector<bool> amxChoices(kernels::KernelPath path) {
    const kernels::CpuFeatures& f = kernels::cpuFeatures();
    if (path == kernels::KernelPath::avx512 && (f.amxInt8 || f.amxBf16)) return {false, true};
    return {false};
}

struct PathGuard {
    int threads = kernels::ThreadPool::shared().threadCount();
    bool bf16Pairs = kernels::bf16PairProducts();
    bool amx = kernels::amxTiles();
    ~PathGuard() {
        kernels::setAmxTiles(amx);
        kernels::forcePath(kernels::bestPath());
        kernels::setBf16PairProducts(bf16Pairs);
        kernels::ThreadPool::shared().setThreadCount(threads);
    }
};

} // namespace haldimere::runtime::testing
