// The AVX2 (with FMA and F16C) kernels: SimdKernels.inc and ElementwiseKernels.inc compiled for
// this instruction set.
#include "kernels/KernelTable.h"
#include "kernels/SimdTraits_avx2.h"

#include "kernels/SimdKernels.inc"

namespace haldimere::runtime::kernels {
namespace {

// The vector operations the elementwise kernels use beyond those of SimdTraits_avx2.h.
struct SimdMore : Simd {
    static V min(V a, V b) { return _mm256_min_ps(a, b); }
    static V div(V a, V b) { return _mm256_div_ps(a, b); }
    // W halves, rounded to nearest even (overflow gives infinity, NaN stays NaN).
    static void storeF16(uint16_t* p, V v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                         _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
};

}  // namespace
}  // namespace haldimere::runtime::kernels

#include "kernels/ElementwiseKernels.inc"

namespace haldimere::runtime::kernels {

const KernelTable& avx2Kernels() {
    static const KernelTable table = [] {
        KernelTable t = makeTable();
        addElementwiseKernels(t);
        return t;
    }();
    return table;
}

}  // namespace haldimere::runtime::kernels
