// The AVX2 (with FMA and F16C) kernels: SimdKernels.inc and ElementwiseKernels.inc compiled for
// this instruction set.
#include "kernels/KernelTable.h"
#include "kernels/SimdTraits_avx2.h"

#include "kernels/SimdKernels.inc"
#include "kernels/ElementwiseKernels.inc"

namespace haldimere::runtime::kernels {

const KernelTable& avx2Kernels() {
    static const KernelTable table = simdKernelTable();
    return table;
}

}  // namespace haldimere::runtime::kernels
