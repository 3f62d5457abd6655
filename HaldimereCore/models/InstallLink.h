// The install link that asks the downloader for one catalog release:
// "haldimere-models://get/" followed by the release's identifier. Both the desktop program's
// launch broker and the downloader read it by this one rule, so that no link one of them
// refuses can reach the other by a different reading.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace haldimere::InstallLink {

inline constexpr std::string_view prefix = "haldimere-models://get/";
inline constexpr std::size_t longestIdentifier = 200;

// The identifier when `url` is exactly the prefix followed by one path segment of letters,
// digits, '.', '_' and '-' (not "." or "..", at most 200 characters). Anything else (another
// scheme or host, user info, a port, a query, a fragment, more segments, escapes) gives none.
std::optional<std::string> identifier(std::string_view url);

} // namespace haldimere::InstallLink
