// The product and the bias go to the kernels.
#include "ModelRuntime/model/Linear.h"

namespace haldimere::runtime {

// Writes y[n][outputs] from x[n][inputs] with the kernels' product, then adds the bias to each of
// the n rows; an empty bias leaves the product as it is.
void Linear::apply(const float* x, int64_t n, float* y) const {
    kernels::matmul(weight, x, n, y);
    if (!bias.empty()) kernels::addBias(y, bias.data(), n, outputs());
}

// All layers of one input go to a single matmul call, and biases are added only after every
// product is written.
void applyAll(std::initializer_list<LinearOutput> layers, const float* x, int64_t n) {
    std::vector<kernels::Product> products;
    for (const LinearOutput& output : layers)
        products.push_back({&output.layer->weight, output.y});
    kernels::matmul(products, x, n);
    for (const LinearOutput& output : layers) {
        const Linear& layer = *output.layer;
        if (!layer.bias.empty()) kernels::addBias(output.y, layer.bias.data(), n, layer.outputs());
    }
}

} // namespace haldimere::runtime
