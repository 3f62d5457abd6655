// Walks the character boundaries of a text with ICU's character break iterator (or byte by byte
// for ASCII), one boundary per call, so long texts are scanned in constant memory.
#include "HaldimereCore/text/GraphemeCursor.h"

#include "HaldimereCore/text/CharacterBreaks.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <stdexcept>

namespace haldimere {

struct GraphemeCursor::Scan {
    UText* text = nullptr;
    std::unique_ptr<icu::BreakIterator> iterator;

    ~Scan() {
        iterator.reset(); // the iterator refers to the text; it goes first
        utext_close(text);
    }
};

GraphemeCursor::GraphemeCursor(std::string_view text) : text_(text) {
    if (CharacterBreaks::isASCII(text)) return;
    scan_ = std::make_unique<Scan>();
    UErrorCode status = U_ZERO_ERROR;
    scan_->text = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU could not open the text");
    // Cloning this thread's iterator is much cheaper than creating one.
    scan_->iterator.reset(CharacterBreaks::threadIterator().clone());
    if (!scan_->iterator) throw std::runtime_error("ICU character breaks unavailable");
    scan_->iterator->setText(scan_->text, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU could not scan the text");
}

GraphemeCursor::~GraphemeCursor() = default;

std::optional<std::size_t> GraphemeCursor::next() {
    if (finished_) return std::nullopt;
    if (!started_) {
        started_ = true;
        position_ = 0;
    } else if (!scan_) {
        // In ASCII every byte is a character of its own except that CR LF is one.
        position_ += (text_[position_] == '\r' && position_ + 1 < text_.size() &&
                      text_[position_ + 1] == '\n')
                         ? 2
                         : 1;
    } else {
        const int32_t at = scan_->iterator->next();
        // The text's end is always a boundary, even where ICU would not report it.
        position_ =
            at == icu::BreakIterator::DONE ? text_.size() : std::min<std::size_t>(at, text_.size());
    }
    if (position_ >= text_.size()) {
        position_ = text_.size();
        finished_ = true;
    }
    return position_;
}

} // namespace haldimere
