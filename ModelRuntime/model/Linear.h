// A linear layer: a weight matrix in the kernels' form (viewing the mapped file when it can) and
// an optional bias.
#pragma once

#include "ModelRuntime/kernels/Kernels.h"

#include <initializer_list>
#include <vector>

namespace haldimere::runtime {

struct Linear {
    kernels::PackedMatrix weight;
    std::vector<float> bias; // empty when the layer has none

    int64_t outputs() const { return weight.rows(); }
    int64_t inputs() const { return weight.cols(); }
    // y[n][outputs] = x[n][inputs] . W^T + bias
    void apply(const float* x, int64_t n, float* y) const;
};

// One layer of applyAll and its output.
struct LinearOutput {
    const Linear* layer;
    float* y;
};

// Several layers of the same input (q, k and v; gate and up) with one product run.
void applyAll(std::initializer_list<LinearOutput> layers, const float* x, int64_t n);

} // namespace haldimere::runtime
