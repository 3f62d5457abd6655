// The machine's single-precision FMA peak, shared by the benchmarks that measure arithmetic
// against it (the model runtime's and the sentence embedder's), so both report the same ceiling.
#pragma once

#include "ModelRuntime/kernels/Cpu.h"
#include "ModelRuntime/kernels/ThreadPool.h"

// GCC 12 reports the intrinsics' deliberately undefined operands as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace haldimere::bench {

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Seconds per call of fn: the fastest of the calls made in about minSeconds (at least three).
// The fastest is the figure least disturbed by whatever else the machine is doing.
inline double timePerCall(const std::function<void()>& fn, double minSeconds = 0.4) {
    fn(); // warm-up
    double best = 1e30;
    const double begin = now();
    for (int calls = 0; calls < 3 || now() - begin < minSeconds; ++calls) {
        const double start = now();
        fn();
        best = std::min(best, now() - start);
    }
    return best;
}

// Twelve independent chains of FMAs, written out so that they stay in registers at any
// optimisation level (enough chains to cover the latency of two FMA units).
#define HALDIMERE_FMA12(fma)                                                                       \
    a0 = fma(a0, m, c);                                                                            \
    a1 = fma(a1, m, c);                                                                            \
    a2 = fma(a2, m, c);                                                                            \
    a3 = fma(a3, m, c);                                                                            \
    a4 = fma(a4, m, c);                                                                            \
    a5 = fma(a5, m, c);                                                                            \
    a6 = fma(a6, m, c);                                                                            \
    a7 = fma(a7, m, c);                                                                            \
    a8 = fma(a8, m, c);                                                                            \
    a9 = fma(a9, m, c);                                                                            \
    a10 = fma(a10, m, c);                                                                          \
    a11 = fma(a11, m, c);

__attribute__((target("avx512f"))) inline double fmaLoop512(int64_t iterations) {
    // Distinct starting values, or the compiler folds identical chains into one.
    __m512 a0 = _mm512_set1_ps(0), a1 = _mm512_set1_ps(1), a2 = _mm512_set1_ps(2),
           a3 = _mm512_set1_ps(3), a4 = _mm512_set1_ps(4), a5 = _mm512_set1_ps(5),
           a6 = _mm512_set1_ps(6), a7 = _mm512_set1_ps(7), a8 = _mm512_set1_ps(8),
           a9 = _mm512_set1_ps(9), a10 = _mm512_set1_ps(10), a11 = _mm512_set1_ps(11);
    const __m512 m = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
    for (int64_t it = 0; it < iterations; ++it) {
        HALDIMERE_FMA12(_mm512_fmadd_ps)
    }
    const __m512 sum = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                                     _mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7)));
    return _mm512_reduce_add_ps(
        _mm512_add_ps(sum, _mm512_add_ps(_mm512_add_ps(a8, a9), _mm512_add_ps(a10, a11))));
}

__attribute__((target("avx2,fma"))) inline double fmaLoop256(int64_t iterations) {
    __m256 a0 = _mm256_set1_ps(0), a1 = _mm256_set1_ps(1), a2 = _mm256_set1_ps(2),
           a3 = _mm256_set1_ps(3), a4 = _mm256_set1_ps(4), a5 = _mm256_set1_ps(5),
           a6 = _mm256_set1_ps(6), a7 = _mm256_set1_ps(7), a8 = _mm256_set1_ps(8),
           a9 = _mm256_set1_ps(9), a10 = _mm256_set1_ps(10), a11 = _mm256_set1_ps(11);
    const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
    for (int64_t it = 0; it < iterations; ++it) {
        HALDIMERE_FMA12(_mm256_fmadd_ps)
    }
    __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                               _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
    sum = _mm256_add_ps(sum, _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11)));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    double total = 0;
    for (float l : lanes)
        total += l;
    return total;
}

// Single-precision FMA peak (FLOP/s) of the widest vectors the kernels use, with nth threads.
inline double fmaPeak(int nth) {
    using namespace haldimere::runtime::kernels;
    const bool wide = activePath() == KernelPath::avx512;
    const int64_t iterations = 2'000'000;
    std::atomic<double> sink{0};
    const double seconds = timePerCall([&] {
        ThreadPool::shared().run(nth, [&](int, int) {
            sink = sink + (wide ? fmaLoop512(iterations) : fmaLoop256(iterations));
        });
    });
    return nth * iterations * 12.0 * (wide ? 16 : 8) * 2 / seconds;
}

#undef HALDIMERE_FMA12

} // namespace haldimere::bench
