// Walks the character (grapheme-cluster) boundaries of a UTF-8 text one at a time, so that a
// text of any size can be scanned without holding a list of all its boundaries.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace haldimere {

// Gives the same boundaries as UnicodeText::graphemeBoundaries, in order: 0 first, the text's
// size last, then nothing. The text must outlive the cursor.
class GraphemeCursor {
  public:
    explicit GraphemeCursor(std::string_view text);
    ~GraphemeCursor();
    GraphemeCursor(const GraphemeCursor&) = delete;
    GraphemeCursor& operator=(const GraphemeCursor&) = delete;

    // The next boundary, or nothing once the end has been given.
    std::optional<std::size_t> next();

  private:
    struct Scan;

    std::string_view text_;
    std::unique_ptr<Scan> scan_; // ICU's walk; absent for ASCII, which is walked byte by byte
    std::size_t position_ = 0;
    bool started_ = false;
    bool finished_ = false;
};

} // namespace haldimere
