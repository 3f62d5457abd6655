// The BERT pre-tokenizer: white space is Unicode's White_Space property; punctuation is the
// Unicode punctuation categories together with every ASCII punctuation character (which
// includes symbols such as $, + and ~).
#include "ModelRuntime/tokenizer/BertPreTokenizer.h"

#include "ModelRuntime/tokenizer/Utf8.h"

#include <unicode/uchar.h>

namespace haldimere::runtime::tokenizer {
namespace {

// The four ASCII ranges cover every printable ASCII character that is neither a letter nor a
// digit. Only code points outside them fall through to the ICU category switch.
bool isPunctuation(char32_t c) {
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
        (c >= 123 && c <= 126))
        return true;
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
        return true;
    default:
        return false;
    }
}

} // namespace

// Replaces `pieces` with their words, in order. A word keeps atStart only if it begins at byte 0
// of a piece that was itself at the start. For example, "Hi, you" gives "Hi", "," and "you".
void BertPreTokenizer::split(std::vector<Piece>& pieces) const {
    std::vector<Piece> words;
    for (const Piece& piece : pieces) {
        const std::string& text = piece.text;
        size_t wordStart = 0;
        // Emits text[wordStart, end) only when it is non-empty, so adjacent separators never
        // produce empty words.
        auto endWord = [&](size_t end) {
            if (end > wordStart)
                words.push_back(Piece{text.substr(wordStart, end - wordStart),
                                      piece.atStart && wordStart == 0});
        };
        for (size_t pos = 0; pos < text.size();) {
            const size_t at = pos;
            const char32_t c = nextCodePoint(text, pos);
            if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
                endWord(at);
                // Moving wordStart past the separator drops the white space from every word.
                wordStart = pos;
            } else if (isPunctuation(c)) {
                endWord(at);
                // The punctuation character becomes a word of its own, and the next word starts
                // right after it.
                words.push_back(Piece{text.substr(at, pos - at), piece.atStart && at == 0});
                wordStart = pos;
            }
        }
        // Emits the trailing word, if any, after the last separator.
        endWord(text.size());
    }
    pieces = std::move(words);
}

} // namespace haldimere::runtime::tokenizer
