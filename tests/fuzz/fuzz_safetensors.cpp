// Fuzz target: the safetensors header parser must refuse any byte string with LoadError
// (never crash, hang or read outside the input), and whatever it accepts must be consistent.
#include "ModelRuntime/io/LoadError.h"
#include "ModelRuntime/io/SafeTensors.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace haldimere::runtime;
    try {
        SafeTensorsHeader header =
            parseSafeTensors(reinterpret_cast<const std::byte*>(data), size, "fuzz");
        uint64_t expected = 0;
        for (const TensorRecord& tensor : header.tensors) {
            if (tensor.begin != expected || tensor.end < tensor.begin) std::abort();
            expected = tensor.end;
        }
        if (header.dataStart + expected != size) std::abort();
    } catch (const LoadError&) {
    }
    return 0;
}
