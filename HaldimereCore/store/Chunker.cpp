// Cuts page text into overlapping windows of at most `size` characters, preferring to cut after
// a blank line, then after a sentence end, then after white space, within a window's last third.
#include "HaldimereCore/store/Chunker.h"

#include "HaldimereCore/platform/Precondition.h"
#include "HaldimereCore/text/GraphemeCursor.h"
#include "HaldimereCore/text/UnicodeText.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>

namespace haldimere::Chunker {
namespace {

// What the cut search needs to know about one character.
enum CharacterClass : std::uint8_t {
    other = 0,
    whiteSpace = 1,  // has the White_Space property
    lineFeed = 2,    // exactly "\n" (also white space)
    sentenceEnd = 4, // exactly ".", "!" or "?"
};

CharacterClass classOf(std::string_view character) {
    if (character.size() == 1) {
        const char c = character[0];
        if (c == '\n') return static_cast<CharacterClass>(lineFeed | whiteSpace);
        if (c == '.' || c == '!' || c == '?') return sentenceEnd;
        if (UnicodeText::isWhiteSpace(static_cast<unsigned char>(c))) return whiteSpace;
        return other;
    }
    return UnicodeText::isWhiteSpaceCharacter(character) ? whiteSpace : other;
}

// The characters of one page from the current window's start onwards: their boundaries and
// classes, read from the text as the windows move forward and dropped behind them, so a page of
// any length needs memory for about one window only.
class PageWindow {
  public:
    explicit PageWindow(std::string_view text) : text_(text), cursor_(text) {
        bounds_.push_back(*cursor_.next());
        if (bounds_.back() == text.size()) count_ = 0;
    }

    // Reads ahead until character `index` - 1 is known, or the page ends before it.
    void readTo(int index) {
        while (!count_ && base_ + static_cast<int>(classes_.size()) < index) {
            const std::size_t from = bounds_.back();
            const std::size_t to = *cursor_.next();
            classes_.push_back(classOf(text_.substr(from, to - from)));
            bounds_.push_back(to);
            if (to == text_.size()) count_ = base_ + static_cast<int>(classes_.size());
        }
    }
    // Forgets the characters before `index`.
    void dropBefore(int index) {
        while (base_ < index) {
            bounds_.pop_front();
            classes_.pop_front();
            ++base_;
        }
    }

    // The page's character count once its end has been read.
    const std::optional<int>& count() const { return count_; }
    std::uint8_t characterClass(int index) const { return classes_[index - base_]; }
    std::size_t boundary(int index) const { return bounds_[index - base_]; }

  private:
    std::string_view text_;
    GraphemeCursor cursor_;
    std::deque<std::size_t> bounds_; // boundaries of characters base_ onwards
    std::deque<std::uint8_t> classes_;
    int base_ = 0;
    std::optional<int> count_;
};

// Where to end the window [from, to): after a blank line, a sentence end or white space found in
// the window's last third, in that order of preference; else a hard cut at `to`.
int breakPoint(const PageWindow& w, int from, int to) {
    const auto c = [&](int index) { return w.characterClass(index); };
    const int floor = from + (2 * (to - from)) / 3;
    if (floor >= to - 1) return to;
    for (int r = to; r >= floor + 2; --r) {
        if ((c(r - 2) & lineFeed) && (c(r - 1) & lineFeed)) return r;
    }
    for (int r = to; r >= floor + 2; --r) {
        if ((c(r - 2) & sentenceEnd) && (c(r - 1) & whiteSpace)) return r;
    }
    for (int r = to; r >= floor + 2; --r) {
        if (c(r - 1) & whiteSpace) return r;
    }
    return to;
}

} // namespace

std::vector<ChunkView> chunkViews(const std::vector<PageText>& pages, int size, int overlap) {
    precondition(overlap >= 0 && overlap < size,
                 "Chunker::chunks: the overlap must be at least 0 and below the size");
    std::vector<ChunkView> result;
    for (const PageText& page : pages) {
        const std::string_view text = page.text;
        PageWindow window(text);
        if (window.count() == 0) continue;
        int start = 0;
        while (true) {
            // One character past the longest window tells whether the page goes on after it.
            window.readTo(start + size + 1);
            const std::optional<int>& n = window.count();
            const int end =
                (!n || start + size < *n) ? breakPoint(window, start, start + size) : *n;
            int first = start;
            int last = end;
            while (first < last && (window.characterClass(first) & whiteSpace))
                ++first;
            while (last > first && (window.characterClass(last - 1) & whiteSpace))
                --last;
            if (first < last) {
                const std::size_t from = window.boundary(first);
                result.push_back(ChunkView{page.page, start, end,
                                           text.substr(from, window.boundary(last) - from)});
            }
            if (n && end >= *n) break;
            const int next = std::max(end - overlap, start + 1);
            if (n && next >= *n) break;
            window.dropBefore(next);
            start = next;
        }
    }
    return result;
}

std::vector<Chunk> chunks(const std::vector<PageText>& pages, int size, int overlap) {
    std::vector<Chunk> result;
    for (const ChunkView& view : chunkViews(pages, size, overlap))
        result.push_back(Chunk{view.page, view.charStart, view.charEnd, std::string(view.text)});
    return result;
}

} // namespace haldimere::Chunker
