// The product and the bias go to the kernels.
#include "model/Linear.h"

namespace haldimere::runtime {

void Linear::apply(const float* x, int64_t n, float* y) const {
    kernels::matmul(weight, x, n, y);
    if (!bias.empty()) kernels::addBias(y, bias.data(), n, outputs());
}

}  // namespace haldimere::runtime
