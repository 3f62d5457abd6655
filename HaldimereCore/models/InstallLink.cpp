// The install link rule: a fixed prefix compared byte for byte and a closed set of characters
// after it, so there is nothing to decode and nothing a lenient parser could read otherwise.
#include "HaldimereCore/models/InstallLink.h"

#include <algorithm>

namespace haldimere::InstallLink {

namespace {

bool identifierCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

} // namespace

std::optional<std::string> identifier(std::string_view url) {
    if (!url.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = url.substr(prefix.size());
    // "." and ".." are made of allowed characters but name folders, not releases.
    if (rest.empty() || rest.size() > longestIdentifier || rest == "." || rest == "..")
        return std::nullopt;
    if (!std::all_of(rest.begin(), rest.end(), identifierCharacter)) return std::nullopt;
    return std::string(rest);
}

} // namespace haldimere::InstallLink
