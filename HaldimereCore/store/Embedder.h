// The optional sentence embedder behind which a matter keeps a vector per chunk, and the byte
// form in which those vectors are stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace haldimere {

// A sentence-embedding model. One embedder may be called from several threads at once.
class Embedder {
  public:
    virtual ~Embedder() = default;

    // Identifies the model; changes when the model does. Stored with every new matter.
    virtual std::string id() const = 0;
    // The text's vector, or nothing when the model gives none.
    virtual std::optional<std::vector<float>> embed(const std::string& text) const = 0;
};

// Vectors as stored in a chunk's embedding column: IEEE 754 single-precision values,
// little-endian, 4 bytes each, one after another, with no header.
namespace Vectors {

std::vector<std::uint8_t> encode(const std::vector<float>& vector);
// Reads whole 4-byte values; up to 3 trailing bytes are ignored.
std::vector<float> decode(const std::vector<std::uint8_t>& bytes);

} // namespace Vectors

} // namespace haldimere
