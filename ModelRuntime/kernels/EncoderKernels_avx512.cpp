// The encoder kernels compiled for AVX-512.
// GCC 12 reports the intrinsics' deliberately undefined pass-through operands as maybe
// uninitialised once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "ModelRuntime/kernels/EncoderKernelTable.h"
#include "ModelRuntime/kernels/SimdTraits_avx512.h"

#include "ModelRuntime/kernels/EncoderKernels.inc"

namespace haldimere::runtime::kernels {

const EncoderKernelTable& avx512EncoderKernels() {
    static const EncoderKernelTable table = simdEncoderKernelTable();
    return table;
}

} // namespace haldimere::runtime::kernels
