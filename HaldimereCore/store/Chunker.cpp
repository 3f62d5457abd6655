// Cuts page text into overlapping windows of at most `size` characters, preferring to cut after
// a blank line, then after a sentence end, then after white space, within a window's last third.
#include "HaldimereCore/store/Chunker.h"

#include "HaldimereCore/platform/Precondition.h"

#include "HaldimereCore/text/UnicodeText.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace haldimere::Chunker {
namespace {

// What the cut search needs to know about one character.
enum CharacterClass : std::uint8_t {
    other = 0,
    whiteSpace = 1,  // has the White_Space property
    lineFeed = 2,    // exactly "\n" (also white space)
    sentenceEnd = 4, // exactly ".", "!" or "?"
};

std::vector<std::uint8_t> classify(std::string_view text, const std::vector<std::size_t>& bounds) {
    std::vector<std::uint8_t> classes(bounds.size() - 1, other);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string_view character = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
        if (character.size() == 1) {
            const char c = character[0];
            if (c == '\n') {
                classes[i] = lineFeed | whiteSpace;
            } else if (c == '.' || c == '!' || c == '?') {
                classes[i] = sentenceEnd;
            } else if (UnicodeText::isWhiteSpace(static_cast<unsigned char>(c))) {
                classes[i] = whiteSpace;
            }
        } else if (UnicodeText::isWhiteSpaceCharacter(character)) {
            classes[i] = whiteSpace;
        }
    }
    return classes;
}

// Where to end the window [from, to): after a blank line, a sentence end or white space found in
// the window's last third, in that order of preference; else a hard cut at `to`.
int breakPoint(const std::vector<std::uint8_t>& c, int from, int to) {
    const int floor = from + (2 * (to - from)) / 3;
    if (floor >= to - 1) return to;
    for (int r = to; r >= floor + 2; --r) {
        if ((c[r - 2] & lineFeed) && (c[r - 1] & lineFeed)) return r;
    }
    for (int r = to; r >= floor + 2; --r) {
        if ((c[r - 2] & sentenceEnd) && (c[r - 1] & whiteSpace)) return r;
    }
    for (int r = to; r >= floor + 2; --r) {
        if (c[r - 1] & whiteSpace) return r;
    }
    return to;
}

} // namespace

std::vector<Chunk> chunks(const std::vector<PageText>& pages, int size, int overlap) {
    precondition(overlap >= 0 && overlap < size,
                 "Chunker::chunks: the overlap must be at least 0 and below the size");
    std::vector<Chunk> result;
    for (const PageText& page : pages) {
        const std::string_view text = page.text;
        const std::vector<std::size_t> bounds = UnicodeText::graphemeBoundaries(text);
        const int n = static_cast<int>(bounds.size()) - 1;
        if (n == 0) continue;
        const std::vector<std::uint8_t> classes = classify(text, bounds);
        int start = 0;
        while (true) {
            const int end = (start + size < n) ? breakPoint(classes, start, start + size) : n;
            int first = start;
            int last = end;
            while (first < last && (classes[first] & whiteSpace))
                ++first;
            while (last > first && (classes[last - 1] & whiteSpace))
                --last;
            if (first < last) {
                result.push_back(
                    Chunk{page.page, start, end,
                          std::string(text.substr(bounds[first], bounds[last] - bounds[first]))});
            }
            if (end >= n) break;
            const int next = std::max(end - overlap, start + 1);
            if (next >= n) break;
            start = next;
        }
    }
    return result;
}

} // namespace haldimere::Chunker
