// The avx512 kernels.
#include "kernels/KernelTable.h"

namespace haldimere::runtime::kernels {

const KernelTable& avx512Kernels() { return genericKernels(); }

}  // namespace haldimere::runtime::kernels
