// Lowercase hexadecimal text of bytes, as fingerprints are written everywhere in the program.
#pragma once

#include <cstddef>
#include <string>

namespace haldimere {

// Two lowercase hexadecimal digits per byte, most significant nibble first, no separator.
inline std::string lowercaseHex(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

} // namespace haldimere
