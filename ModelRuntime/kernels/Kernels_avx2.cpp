// The AVX2 (with FMA and F16C) kernels: SimdKernels.inc and ElementwiseKernels.inc compiled for
// this instruction set.
#include "ModelRuntime/kernels/KernelTable.h"
#include "ModelRuntime/kernels/SimdTraits_avx2.h"

#include "ModelRuntime/kernels/SimdKernels.inc"
// The elementwise kernels use the helpers that the product kernels define.
#include "ModelRuntime/kernels/ElementwiseKernels.inc"

namespace haldimere::runtime::kernels {

const KernelTable& avx2Kernels() {
    static const KernelTable table = simdKernelTable();
    return table;
}

} // namespace haldimere::runtime::kernels
