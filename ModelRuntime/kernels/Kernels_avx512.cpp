// The AVX-512 kernels: SimdKernels.inc, ElementwiseKernels.inc and NibblePrefill.inc compiled
// for this instruction set.
// GCC 12 reports the intrinsics' deliberately undefined pass-through operands as maybe
// uninitialised once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "ModelRuntime/kernels/Cpu.h"
#include "ModelRuntime/kernels/KernelTable.h"
#include "ModelRuntime/kernels/SimdTraits_avx512.h"

#include "ModelRuntime/kernels/SimdKernels.inc"
// The elementwise kernels use the helpers that the product kernels define.
#include "ModelRuntime/kernels/ElementwiseKernels.inc"
#include "ModelRuntime/kernels/NibblePrefill.inc"

namespace haldimere::runtime::kernels {

const KernelTable& avx512Kernels() {
    static const KernelTable table = [] {
        KernelTable t = simdKernelTable();
        t.nibblePrefill = nibblePrefillSimd();
        t.bytePrefill = bytePrefillSimd();
        // The pair products of AVX512-BF16 where the CPU has them (used as bf16PairProducts()
        // says); else the float kernels serve BF16 weights and prefill attention too.
        if (cpuFeatures().avx512Bf16) {
            t.bf16Prefill = avx512Bf16Prefill();
            avx512Bf16Attention(t);
        }
        // The tile units where the CPU has them (used as amxTiles() says).
        if (cpuFeatures().amxInt8) t.amxNibblePrefill = amxNibblePrefill();
        if (cpuFeatures().amxBf16) t.amxBf16Prefill = amxBf16Prefill();
        return t;
    }();
    return table;
}

} // namespace haldimere::runtime::kernels
