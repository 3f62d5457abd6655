// Reads the plain text of a Word (.docx) document from its word/document.xml part.
#pragma once

#include "HaldimereCore/documents/DocumentErrors.h"
#include "HaldimereCore/platform/ReadOnlyFile.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace haldimere::DocxReader {

// Thrown when the bytes are not a Word document this reader can take.
using Error = DocumentFormatError;

// The most word/document.xml may expand to; a larger (or zip-bomb) part is refused.
inline constexpr std::size_t maximumDocumentBytes = std::size_t{64} << 20;

// The most elements and attributes (counted by their markup) the part may hold, which bounds
// the memory of its parsed tree as well.
inline constexpr std::size_t maximumMarkupItems = std::size_t{4} << 20;

// The document's text in UTF-8: paragraphs are separated by a blank line ("\n\n"; an empty
// paragraph stays an empty one between two separators), text runs are kept, a tab element
// becomes a tab and a line or carriage break a line feed.
std::string plainText(std::string_view bytes);
// The same, read from an open file without holding the whole file in memory.
std::string plainText(const ReadOnlyFile& file);

} // namespace haldimere::DocxReader
