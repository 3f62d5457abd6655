// Unicode text helpers over UTF-8 strings: grapheme clusters, White_Space, lower-casing, NFC and
// encoding checks. Everything goes through ICU so that no code keeps its own Unicode tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace haldimere::UnicodeText {

// Byte offsets of the grapheme-cluster boundaries of `text`: the first is 0, the last is
// text.size(), so a text of n characters gives n + 1 offsets. Invalid UTF-8 bytes count as
// characters of their own rather than failing.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// The number of characters (grapheme clusters) in `text`.
std::size_t graphemeCount(std::string_view text);

// Whether the code point has the Unicode White_Space property (spaces, tabs, line breaks,
// no-break space and the rest).
bool isWhiteSpace(char32_t codePoint);

// Whether one character (a grapheme cluster, UTF-8) counts as white space: its first code
// point has the White_Space property.
bool isWhiteSpaceCharacter(std::string_view character);

// `text` with white-space characters (line breaks included) removed from both ends.
std::string_view trimmed(std::string_view text);

// Full Unicode lower-casing in the root locale.
std::string lowercased(std::string_view text);

// The canonical composition (NFC) of `text`.
std::string nfc(std::string_view text);

// Sorts names by the code points of their NFC forms; names equal in that form keep their order.
void sortCanonically(std::vector<std::string>& names);

// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUTF8(std::string_view bytes);

// Decodes ISO Latin-1 bytes (every byte is the code point of its value) into UTF-8.
std::string latin1ToUTF8(std::string_view bytes);

// Appends the UTF-8 form of one code point; anything outside Unicode becomes U+FFFD.
void appendUTF8(std::string& out, char32_t codePoint);

} // namespace haldimere::UnicodeText
