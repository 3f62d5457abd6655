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
    bool avxVnni = false;    // the 256-bit byte products without AVX-512
    bool avx512 = false;     // F, BW, VL, DQ and VNNI, with OS support for the wide registers
    bool avx512Bf16 = false; // BF16 pair products beside the AVX-512 path
    // The tile units beside the AVX-512 path: byte products (AMX-INT8) and BF16 pair products
    // (AMX-BF16), each with AMX-TILE, the operating system's support for the tile registers, and
    // the kernel's leave for this process to use them (asked for once, at detection).
    bool amxInt8 = false;
    bool amxBf16 = false;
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

// Whether prefill products of BF16 weights round the tokens to BF16 and multiply BF16 pairs, and
// prefill attention its queries, keys, values and weights (see attention() in Kernels.h). On
// from start-up where the CPU has AVX512-BF16 and its pair products, timed once against float
// multiply-adds, do at least as many products per second (on some processors they take four
// times as long as a multiply-add for twice the products); the float kernel serves otherwise.
// Tests and benchmarks switch it to compare the two; paths without the pair products follow it
// in their scalar twin's products only (its attention stays float). Not for use while kernels
// run.
bool bf16PairProducts();
void setBf16PairProducts(bool use);

// Whether prefill products of 4-bit and BF16 weights run on the tile units (AMX) on the AVX-512
// path, where the CPU has them: on from start-up. They take BF16 weights whatever
// bf16PairProducts() says, as their 16 x 16 x 32 pair products per instruction far outpace float
// multiply-adds even where the vector pair products do not (the timing above measures those
// only). Tests and benchmarks switch them off to compare with the vector kernels; switched on
// where the CPU lacks them, nothing changes. Not for use while kernels run.
bool amxTiles();
void setAmxTiles(bool use);

} // namespace haldimere::runtime::kernels
