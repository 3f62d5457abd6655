// The AVX2 kernels with AVX-VNNI byte products: SimdKernels.inc, ElementwiseKernels.inc and
// NibblePrefill.inc compiled for AVX2, FMA, F16C and AVX-VNNI.
#include "ModelRuntime/kernels/KernelTable.h"
#include "ModelRuntime/kernels/SimdTraits_avx2.h"

#include "ModelRuntime/kernels/SimdKernels.inc"
// The elementwise kernels use the helpers that the product kernels define.
#include "ModelRuntime/kernels/ElementwiseKernels.inc"
#include "ModelRuntime/kernels/NibblePrefill.inc"

namespace haldimere::runtime::kernels {

const KernelTable& avx2VnniKernels() {
    static const KernelTable table = [] {
        KernelTable t = simdKernelTable();
        t.nibblePrefill = nibblePrefillSimd();
        t.bytePrefill = bytePrefillSimd();
        return t;
    }();
    return table;
}

} // namespace haldimere::runtime::kernels
