// The byte form of stored chunk vectors, written little-endian whatever the host's byte order.
#include "HaldimereCore/store/Embedder.h"

#include <bit>
#include <limits>

namespace haldimere::Vectors {

// bit_cast to a 32-bit integer and the 4-byte stored layout both depend on IEEE single-precision
// floats of 4 bytes, so any other float format fails the build.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

std::vector<std::uint8_t> encode(const std::vector<float>& vector) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(vector.size() * 4);
    for (const float value : vector) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        // Shifts 0, 8, 16 and 24 emit the low byte first, so 1.0f (bits 0x3F800000) is stored as
        // 00 00 80 3F.
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
        }
    }
    return bytes;
}

std::vector<float> decode(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> vector;
    vector.reserve(bytes.size() / 4);
    // With 10 bytes, the values at offsets 0 and 4 are read and the loop stops before offset 8.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) {
            // Byte k goes to bits 8k, matching encode's order, so decoding encoded vectors gives
            // back the same bits.
            bits |= static_cast<std::uint32_t>(bytes[i + k]) << (8 * k);
        }
        vector.push_back(std::bit_cast<float>(bits));
    }
    return vector;
}

} // namespace haldimere::Vectors
