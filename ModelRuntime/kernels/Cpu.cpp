// CPU feature detection and the choice of kernel path, made once at start-up.
#include "ModelRuntime/kernels/Cpu.h"

#include "ModelRuntime/kernels/KernelTable.h"

#include <atomic>
#include <cassert>
#include <cpuid.h>
#include <cstdint>
#include <sys/syscall.h>
#include <unistd.h>

namespace haldimere::runtime::kernels {
namespace {

// The operating system's enabled register states (XCR0); only read where CPUID says OSXSAVE.
uint64_t enabledStates() {
    uint32_t low = 0, high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t{high} << 32) | low;
}

// AMX-TILE with the tile registers' state enabled by the operating system (XCR0 bits 17 and 18),
// and this process's leave to use them: Linux hands the large tile state to a process only once
// it asks (without it, the first tile instruction faults as an illegal instruction). The request
// is an ordinary system call that the sandbox's filter lets through; it is made here, once.
bool tilesUsable() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) return false;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) || (edx & (1u << 24)) == 0) return false;
    constexpr uint64_t tileStates = (uint64_t{1} << 17) | (uint64_t{1} << 18);
    if ((enabledStates() & tileStates) != tileStates) return false;
    constexpr long requestPermission = 0x1023; // ARCH_REQ_XCOMP_PERM
    constexpr long tileData = 18;              // XFEATURE_XTILEDATA
    return ::syscall(SYS_arch_prctl, requestPermission, tileData) == 0;
}

CpuFeatures detect() {
    CpuFeatures features;
    // libgcc's checks include the operating system's support for the wider registers.
    __builtin_cpu_init();
    features.avx2 = __builtin_cpu_supports("avx2");
    features.fma = __builtin_cpu_supports("fma");
    // clang's builtin does not know "f16c"; the CPUID bit is the same test. The AVX check above
    // already covers the operating system's support for the registers it uses.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    features.f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
    // AVX-VNNI: CPUID leaf 7, sub-leaf 1, EAX bit 4.
    features.avxVnni = __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & (1u << 4)) != 0;
    features.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512vnni");
    features.avx512Bf16 = features.avx512 && __builtin_cpu_supports("avx512bf16");
    // AMX-BF16 is CPUID leaf 7, sub-leaf 0, EDX bit 22; AMX-INT8 bit 25. The tile kernels are
    // built for the AVX-512 path (and use AVX512-BF16 to round the tokens).
    if (features.avx512Bf16 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        const bool bf16 = (edx & (1u << 22)) != 0, int8 = (edx & (1u << 25)) != 0;
        if ((bf16 || int8) && tilesUsable()) {
            features.amxBf16 = bf16;
            features.amxInt8 = int8;
        }
    }
    return features;
}

std::atomic<KernelPath>& currentPath() {
    static std::atomic<KernelPath> path{bestPath()};
    return path;
}

std::atomic<bool>& bf16PairsInUse() {
    static std::atomic<bool> use{cpuFeatures().avx512Bf16 && bf16PairsOutpaceFma()};
    return use;
}

std::atomic<bool>& amxInUse() {
    static std::atomic<bool> use{cpuFeatures().amxInt8 || cpuFeatures().amxBf16};
    return use;
}

} // namespace

bool amxTiles() {
    return amxInUse().load(std::memory_order_relaxed);
}

void setAmxTiles(bool use) {
    amxInUse().store(use, std::memory_order_relaxed);
}

bool bf16PairProducts() {
    return bf16PairsInUse().load(std::memory_order_relaxed);
}

void setBf16PairProducts(bool use) {
    bf16PairsInUse().store(use, std::memory_order_relaxed);
}

const CpuFeatures& cpuFeatures() {
    static const CpuFeatures features = detect();
    return features;
}

bool pathSupported(KernelPath path) {
    const CpuFeatures& f = cpuFeatures();
    const bool avx2 = f.avx2 && f.fma && f.f16c;
    switch (path) {
    case KernelPath::generic:
        return true;
    case KernelPath::avx2:
        return avx2;
    case KernelPath::avx2Vnni:
        return avx2 && f.avxVnni;
    case KernelPath::avx512:
        return avx2 && f.avx512;
    }
    return false;
}

KernelPath bestPath() {
    if (pathSupported(KernelPath::avx512)) return KernelPath::avx512;
    if (pathSupported(KernelPath::avx2Vnni)) return KernelPath::avx2Vnni;
    if (pathSupported(KernelPath::avx2)) return KernelPath::avx2;
    return KernelPath::generic;
}

KernelPath activePath() {
    return currentPath().load(std::memory_order_relaxed);
}

void forcePath(KernelPath path) {
    assert(pathSupported(path));
    currentPath().store(path, std::memory_order_relaxed);
}

const char* pathName(KernelPath path) {
    switch (path) {
    case KernelPath::generic:
        return "generic";
    case KernelPath::avx2:
        return "avx2";
    case KernelPath::avx2Vnni:
        return "avx2-vnni";
    case KernelPath::avx512:
        return "avx512";
    }
    return "?";
}

const KernelTable& activeKernels() {
    switch (activePath()) {
    case KernelPath::avx512:
        return avx512Kernels();
    case KernelPath::avx2:
        return avx2Kernels();
    case KernelPath::avx2Vnni:
        return avx2VnniKernels();
    case KernelPath::generic:
        break;
    }
    return genericKernels();
}

} // namespace haldimere::runtime::kernels
