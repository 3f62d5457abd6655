// The byte-level alphabet: every byte has a printable stand-in character, so that byte-level
// vocabularies can hold arbitrary bytes as ordinary text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace haldimere::runtime::tokenizer {

// The stand-in characters of each byte of `bytes`, as UTF-8.
std::string bytesToByteLevel(std::string_view bytes);

// The byte a stand-in character denotes; nullopt for characters outside the alphabet.
std::optional<unsigned char> byteLevelToByte(char32_t codePoint);

} // namespace haldimere::runtime::tokenizer
