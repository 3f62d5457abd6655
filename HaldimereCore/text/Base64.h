// Base64 text of bytes, as the session record carries its public key and signature.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace haldimere {

// Standard base64 with "=" padding and no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Accepts only the canonical encoding of some bytes (so no two texts decode alike).
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

} // namespace haldimere
