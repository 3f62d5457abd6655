// The product goes to the kernels; only the bias is added here.
#include "model/Linear.h"

namespace haldimere::runtime {

void Linear::apply(const float* x, int64_t n, float* y) const {
    kernels::matmul(weight, x, n, y);
    if (bias.empty()) return;
    const int64_t width = outputs();
    for (int64_t row = 0; row < n; ++row) {
        float* out = y + row * width;
        for (int64_t i = 0; i < width; ++i) out[i] += bias[static_cast<size_t>(i)];
    }
}

}  // namespace haldimere::runtime
