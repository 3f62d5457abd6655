// UTF-8 helpers the tokenizer needs: walking code points, checking and repairing byte strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace haldimere::runtime::tokenizer {

// Byte length of the UTF-8 sequence that starts with this lead byte (1 for stray bytes).
size_t utf8SequenceLength(unsigned char lead);

// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t codePoint);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos` past it.
char32_t nextCodePoint(std::string_view text, size_t& pos);

bool isValidUtf8(std::string_view bytes);

// Replaces each ill-formed part of `bytes` by U+FFFD (the usual "maximal subpart" rule), so
// that any byte string becomes valid UTF-8; valid input comes back unchanged.
std::string repairUtf8(std::string_view bytes);

} // namespace haldimere::runtime::tokenizer
