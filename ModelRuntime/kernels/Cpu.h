// The CPU features the kernels care about, detected once, and the kernel path in use. Tests and
// benchmarks force a path to compare the SIMD kernels with their scalar twins.
#pragma once

namespace haldimere::runtime::kernels {

// Avx2Vnni is the Avx2 path with byte products (AVX-VNNI), as processors without AVX-512 have
// had since 2021.
enum class KernelPath { generic, avx2, avx2Vnni, avx512 };
constexpr KernelPath allPaths[] = {KernelPath::generic, KernelPath::avx2, KernelPath::avx2Vnni,
                                   KernelPath::avx512};

struct CpuFeatures {
    bool avx2 = false; // with FMA and F16C: the Avx2 path needs all three
    bool fma = false;
    bool f16c = false;
    bool avxVnni = false; // the 256-bit byte products without AVX-512
    bool avx512 = false;  // F, BW, VL, DQ and VNNI, with OS support for the wide registers
};

// Detected once per process.
const CpuFeatures& cpuFeatures();
// True when this CPU can run the path.
bool pathSupported(KernelPath path);
// The fastest supported path; the kernels start with it.
KernelPath bestPath();
// The path the kernels use now.
KernelPath activePath();
// Switches every kernel to the path (asserts it is supported). Not for use while kernels run.
void forcePath(KernelPath path);
const char* pathName(KernelPath path);

} // namespace haldimere::runtime::kernels
