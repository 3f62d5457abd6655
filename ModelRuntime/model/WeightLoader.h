// Turns named tensors of a model folder into the forward pass's parts, checking each tensor's
// type and shape against what config.json implies. Quantised layers are recognised by their
// `.scales` tensor.
#pragma once

#include "ModelRuntime/io/ModelConfig.h"
#include "ModelRuntime/io/WeightFiles.h"
#include "ModelRuntime/model/Linear.h"

#include <string>
#include <vector>

namespace haldimere::runtime {

class WeightLoader {
  public:
    WeightLoader(const WeightFiles& files, const ModelConfig& config)
        : files_(files), config_(config) {}

    bool has(const std::string& name) const { return files_.contains(name); }
    // `<module>.weight` as a [rows, cols] matrix: plain F32/F16/BF16, or group-wise affine
    // quantised with `<module>.scales` and `<module>.biases`. The matrix views the mapped files,
    // except for 4-bit words, which it repacks (see PackedMatrix).
    kernels::PackedMatrix matrix(const std::string& module, int64_t rows, int64_t cols) const;
    // The layer and, when `withBias`, its `<module>.bias` (which must then exist).
    Linear linear(const std::string& module, int64_t rows, int64_t cols, bool withBias) const;
    // A 1-D float tensor of `size` elements (norm weights, biases), converted to float.
    std::vector<float> vector(const std::string& name, int64_t size) const;

  private:
    const WeightFiles& files_;
    const ModelConfig& config_;
};

} // namespace haldimere::runtime
