// Cuts the pages of one document into overlapping chunks for search and prompts, cutting where
// the text naturally breaks (a blank line, a sentence end, white space) and never across pages.
#pragma once

#include "HaldimereCore/documents/Ingest.h"

#include <string>
#include <string_view>
#include <vector>

namespace haldimere {

// One window of a page's text. Offsets count characters (grapheme clusters) of the page text as
// stored and describe the untrimmed window; `text` is that window trimmed of white space.
struct Chunk {
    int page = 0;
    int charStart = 0;
    int charEnd = 0;
    std::string text;

    bool operator==(const Chunk&) const = default;
};

// A chunk whose text is a view into its page's text: valid while the pages are, and small
// enough to keep for every chunk of a large document.
struct ChunkView {
    int page = 0;
    int charStart = 0;
    int charEnd = 0;
    std::string_view text;
};

namespace Chunker {

inline constexpr int size = 1200;   // the longest window, in characters
inline constexpr int overlap = 200; // how far the next window reaches back before the cut

// The chunks of `pages`, page by page in the given order, each page's in text order.
// Requires 0 <= overlap < size; anything else is a programming error and stops the program.
std::vector<Chunk> chunks(const std::vector<PageText>& pages, int size, int overlap);

// The same chunks, their text viewed in `pages` rather than copied.
std::vector<ChunkView> chunkViews(const std::vector<PageText>& pages, int size, int overlap);

} // namespace Chunker
} // namespace haldimere
