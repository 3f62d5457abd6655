// The encoder kernels compiled for AVX2 with FMA and F16C (also serving the AVX-VNNI path, whose
// byte products these kernels do not use).
#include "ModelRuntime/kernels/EncoderKernelTable.h"
#include "ModelRuntime/kernels/SimdTraits_avx2.h"

#include "ModelRuntime/kernels/EncoderKernels.inc"

namespace haldimere::runtime::kernels {

const EncoderKernelTable& avx2EncoderKernels() {
    static const EncoderKernelTable table = simdEncoderKernelTable();
    return table;
}

} // namespace haldimere::runtime::kernels
