// A small RTF reader: the plain text of an RTF document, paragraphs separated by blank lines.
#pragma once

#include "HaldimereCore/documents/DocumentErrors.h"

#include <string>
#include <string_view>

namespace haldimere::RtfReader {

// Thrown when the bytes are not an RTF document this reader can take (no "{\rtf" header,
// groups nested too deeply, a code page other than the byte-to-text ones RTF files use).
using Error = DocumentFormatError;

// How deeply groups may nest before the document is refused; keeps hostile files bounded.
inline constexpr int maximumDepth = 512;

// The document's text in UTF-8: paragraph ends (`\par`, `\sect`, `\page`, `\row`) separate
// paragraphs with a blank line ("\n\n"), `\line` becomes a line feed, `\tab` a tab, `\'hh`
// bytes are decoded in the document's code page (`\ansicpg`, Windows-1252 by default), `\uN`
// is taken with its `\ucN` fallback skipped, and non-text destinations are left out.
std::string plainText(std::string_view bytes);

} // namespace haldimere::RtfReader
