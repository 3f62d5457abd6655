// CPU feature detection and the choice of kernel path, made once at start-up.
#include "ModelRuntime/kernels/Cpu.h"

#include "ModelRuntime/kernels/KernelTable.h"

#include <atomic>
#include <cassert>
#include <cpuid.h>

namespace haldimere::runtime::kernels {
namespace {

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
    return features;
}

std::atomic<KernelPath>& currentPath() {
    static std::atomic<KernelPath> path{bestPath()};
    return path;
}

} // namespace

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
