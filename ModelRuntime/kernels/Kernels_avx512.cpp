// The AVX-512 kernels: SimdKernels.inc and ElementwiseKernels.inc compiled for this
// instruction set.
// GCC 12 reports the intrinsics' deliberately undefined pass-through operands as maybe
// uninitialised once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "kernels/KernelTable.h"
#include "kernels/SimdTraits_avx512.h"

#include "kernels/SimdKernels.inc"

namespace haldimere::runtime::kernels {
namespace {

// The vector operations the elementwise kernels use beyond those of SimdTraits_avx512.h.
struct SimdMore : Simd {
    static V min(V a, V b) { return _mm512_min_ps(a, b); }
    static V div(V a, V b) { return _mm512_div_ps(a, b); }
    static void storeF16(uint16_t* p, V v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                            _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
};

}  // namespace
}  // namespace haldimere::runtime::kernels

#include "kernels/ElementwiseKernels.inc"

namespace haldimere::runtime::kernels {

const KernelTable& avx512Kernels() {
    static const KernelTable table = [] {
        KernelTable t = makeTable();
        addElementwiseKernels(t);
        return t;
    }();
    return table;
}

}  // namespace haldimere::runtime::kernels
