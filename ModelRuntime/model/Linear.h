// A linear layer: a weight matrix in the kernels' form (viewing the mapped file when it can) and
// an optional bias.
#pragma once

#include "ModelRuntime/kernels/Kernels.h"

#include <vector>

namespace haldimere::runtime {

struct Linear {
    kernels::PackedMatrix weight;
    std::vector<float> bias; // empty when the layer has none
};

} // namespace haldimere::runtime
