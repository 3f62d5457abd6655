// The AVX-512 kernels: SimdKernels.inc compiled for this instruction set.
// GCC 12 reports the intrinsics' deliberately undefined pass-through operands as maybe
// uninitialised once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "kernels/KernelTable.h"
#include "kernels/SimdTraits_avx512.h"

#include "kernels/SimdKernels.inc"

namespace haldimere::runtime::kernels {

const KernelTable& avx512Kernels() {
    static const KernelTable table = makeTable();
    return table;
}

}  // namespace haldimere::runtime::kernels
