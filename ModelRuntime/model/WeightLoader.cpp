// Checks and wraps a model's tensors. Every mismatch between a tensor and config.json is a load
// error with a sentence: a file whose header is fine can still disagree with its config.
#include "ModelRuntime/model/WeightLoader.h"

#include "ModelRuntime/io/LoadError.h"

#include <cstring>
#include <sstream>

namespace haldimere::runtime {
namespace {

// Formats a shape as "[a, b]" for the load errors below; an empty shape prints as "[]".
std::string shapeText(const std::vector<int64_t>& shape) {
    std::ostringstream text;
    text << '[';
    for (size_t i = 0; i < shape.size(); ++i)
        text << (i ? ", " : "") << shape[i];
    text << ']';
    return text.str();
}

// The whole shape vector must match, so a tensor with an extra or a missing dimension fails, not
// only one with a different size.
void requireShape(const TensorView& tensor, const std::vector<int64_t>& expected) {
    if (tensor.shape != expected) {
        throw LoadError("The model's tensor " + tensor.name + " has the shape " +
                        shapeText(tensor.shape) + ", but config.json implies " +
                        shapeText(expected) + ".");
    }
}

// Only F32, F16 and BF16 are accepted as floats. Any other stored type, such as the U32 words of a
// quantised weight, is refused with its name in the message.
kernels::DType floatType(const TensorView& tensor) {
    switch (tensor.type) {
    case TensorType::f32:
        return kernels::DType::f32;
    case TensorType::f16:
        return kernels::DType::f16;
    case TensorType::bf16:
        return kernels::DType::bf16;
    default:
        throw LoadError("The model's tensor " + tensor.name + " is stored as " +
                        tensorTypeName(tensor.type) + ", which is not a float type this app runs.");
    }
}

} // namespace

kernels::PackedMatrix WeightLoader::matrix(const std::string& module, int64_t rows,
                                           int64_t cols) const {
    TensorView weight = files_.tensor(module + ".weight");
    kernels::WeightView view;
    view.rows = rows;
    view.cols = cols;
    view.data = weight.data;
    // A module with no `.scales` tensor is read as a plain float matrix. One that has it is
    // quantised and must also have `.biases`.
    if (!files_.contains(module + ".scales")) {
        view.type = floatType(weight);
        requireShape(weight, {rows, cols});
        kernels::PackedMatrix matrix = kernels::PackedMatrix::pack(view);
        files_.releasePages(module + ".weight"); // copied, as a 4-bit weight is below
        return matrix;
    }
    Quantization quantization = config_.quantizationFor(module);
    TensorView scales = files_.tensor(module + ".scales");
    TensorView biases = files_.tensor(module + ".biases");
    if (weight.type != TensorType::u32) {
        throw LoadError("The model's quantised tensor " + weight.name + " is not stored as U32.");
    }
    // Checked before the shapes are computed, because the scales and biases hold one column per
    // group of inputs.
    if (cols % quantization.groupSize != 0) {
        throw LoadError("The model's layer " + module + " has " + std::to_string(cols) +
                        " inputs, which do not split into groups of " +
                        std::to_string(quantization.groupSize) + ".");
    }
    // Each U32 word packs 32 / bits values. For example, with 4 bits, 4096 inputs and groups of
    // 64, the weight is [rows, 512] and the scales and biases are each [rows, 64].
    requireShape(weight, {rows, cols * quantization.bits / 32});
    requireShape(scales, {rows, cols / quantization.groupSize});
    requireShape(biases, {rows, cols / quantization.groupSize});
    // The view carries a single scaleType for both tensors, so their types must agree.
    if (scales.type != biases.type) {
        throw LoadError("The model's layer " + module +
                        " stores its scales and biases in different types.");
    }
    view.bits = quantization.bits;
    view.groupSize = quantization.groupSize;
    view.scales = scales.data;
    view.biases = biases.data;
    view.scaleType = floatType(scales);
    kernels::PackedMatrix matrix = kernels::PackedMatrix::pack(view);
    // A 4-bit weight is repacked into memory of the matrix's own; the file's copy can go, so
    // that the weights stay resident once.
    if (view.bits == 4) {
        for (const char* part : {".weight", ".scales", ".biases"})
            files_.releasePages(module + part);
    }
    return matrix;
}

Linear WeightLoader::linear(const std::string& module, int64_t rows, int64_t cols,
                            bool withBias) const {
    // The bias stays empty when withBias is false.
    Linear layer{matrix(module, rows, cols), {}};
    if (withBias) layer.bias = vector(module + ".bias", rows);
    return layer;
}

std::vector<float> WeightLoader::vector(const std::string& name, int64_t size) const {
    TensorView tensor = files_.tensor(name);
    requireShape(tensor, {size});
    // Elements are copied with memcpy, which makes no alignment assumption about the mapped file
    // data.
    std::vector<float> values(static_cast<size_t>(size));
    kernels::DType type = floatType(tensor);
    for (int64_t i = 0; i < size; ++i) {
        if (type == kernels::DType::f32) {
            std::memcpy(&values[i], tensor.data + 4 * i, 4);
            continue;
        }
        // F16 and BF16 take two bytes each, so element i starts at byte 2 * i; element 3, for
        // example, reads bytes 6 and 7.
        uint16_t bits = 0;
        std::memcpy(&bits, tensor.data + 2 * i, 2);
        values[i] =
            type == kernels::DType::f16 ? kernels::halfToFloat(bits) : kernels::bf16ToFloat(bits);
    }
    return values;
}

} // namespace haldimere::runtime
