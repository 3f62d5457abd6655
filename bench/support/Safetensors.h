// Writing the start of a safetensors file, for the benchmarks that build random models of real
// shapes: the JSON header that places each tensor, and its length and padding before the data.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace haldimere::bench {

// The header of tensors stored one after the other in the given order; Tensor has a name, a
// dtype, a shape and a size in bytes.
template <typename Tensor> nlohmann::json safetensorsHeader(const std::vector<Tensor>& tensors) {
    nlohmann::json header = nlohmann::json::object();
    int64_t offset = 0;
    for (const Tensor& t : tensors) {
        header[t.name] = {
            {"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.bytes}}};
        offset += t.bytes;
    }
    return header;
}

// The header's length, then the header padded with spaces so that the data after it starts on a
// multiple of eight bytes.
inline void writeSafetensorsHeader(std::ostream& file, const nlohmann::json& header) {
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');
    const uint64_t length = text.size();
    file.write(reinterpret_cast<const char*>(&length), 8);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace haldimere::bench
