// The avx2 kernels.
#include "kernels/KernelTable.h"

namespace haldimere::runtime::kernels {

const KernelTable& avx2Kernels() { return genericKernels(); }

}  // namespace haldimere::runtime::kernels
