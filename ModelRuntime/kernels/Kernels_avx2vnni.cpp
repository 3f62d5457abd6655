// The AVX2 kernels with AVX-VNNI byte products: SimdKernels.inc and ElementwiseKernels.inc
// compiled for AVX2, FMA, F16C and AVX-VNNI.
#include "kernels/KernelTable.h"
#include "kernels/SimdTraits_avx2.h"

#include "kernels/SimdKernels.inc"
#include "kernels/ElementwiseKernels.inc"

namespace haldimere::runtime::kernels {

const KernelTable& avx2VnniKernels() {
    static const KernelTable table = simdKernelTable();
    return table;
}

}  // namespace haldimere::runtime::kernels
