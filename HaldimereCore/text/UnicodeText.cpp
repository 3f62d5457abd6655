// Unicode text helpers over UTF-8 strings, all answered by ICU.
#include "HaldimereCore/text/UnicodeText.h"

#include "HaldimereCore/text/CharacterBreaks.h"

#include "HaldimereCore/text/GraphemeCursor.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace haldimere::UnicodeText {

// A text of n bytes has at most n + 1 boundaries, so the reserve is the most the list can reach.
std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    std::vector<std::size_t> boundaries;
    boundaries.reserve(text.size() + 1);
    if (CharacterBreaks::isASCII(text)) {
        // In ASCII every byte is a character of its own except that CR LF is one.
        for (std::size_t i = 0; i < text.size(); ++i) {
            // For "a\r\nb" this pushes 0, 1 and 3, skipping 2 inside CR LF, and 4 follows the
            // loop; an empty text gives just 0.
            if (i > 0 && text[i] == '\n' && text[i - 1] == '\r') continue;
            boundaries.push_back(i);
        }
        boundaries.push_back(text.size());
        return boundaries;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU could not open the text");
    // The thread's iterator is used directly rather than cloned, which is why it must be pointed
    // away from this text before returning.
    icu::BreakIterator& iterator = CharacterBreaks::threadIterator();
    iterator.setText(utext, status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        throw std::runtime_error("ICU could not scan the text");
    }
    for (int32_t at = iterator.first(); at != icu::BreakIterator::DONE; at = iterator.next()) {
        boundaries.push_back(static_cast<std::size_t>(at));
    }
    // Detach the shared iterator from the text before the text goes away.
    UText* empty = utext_openUTF8(nullptr, "", 0, &status);
    iterator.setText(empty, status);
    utext_close(empty);
    utext_close(utext);
    // Makes the last offset text.size() whatever ICU reported at the end.
    if (boundaries.empty() || boundaries.back() != text.size()) boundaries.push_back(text.size());
    return boundaries;
}

std::size_t graphemeCount(std::string_view text) {
    // Counted as they are walked: a long text's boundaries are never all held at once.
    GraphemeCursor cursor(text);
    std::size_t boundaries = 0;
    while (cursor.next())
        ++boundaries;
    // A text of n characters gives n + 1 boundaries; an empty text still gives 0 and so counts 0.
    return boundaries - 1;
}

bool isWhiteSpace(char32_t codePoint) {
    if (codePoint < 0x80) {
        // In ASCII, White_Space is the space and 0x09 to 0x0D (tab, LF, VT, FF, CR); higher code
        // points are asked of ICU.
        return codePoint == ' ' || (codePoint >= 0x09 && codePoint <= 0x0D);
    }
    return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE);
}

bool isWhiteSpaceCharacter(std::string_view character) {
    if (character.empty()) return false;
    int32_t offset = 0;
    UChar32 codePoint = 0;
    // Only the first code point is decoded; the 8-byte cap, more than any UTF-8 sequence needs,
    // keeps the int32 cast in range for any input. An ill-formed start gives a negative code
    // point, which is not white space.
    U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), offset,
            static_cast<int32_t>(std::min<std::size_t>(character.size(), 8)), codePoint);
    return codePoint >= 0 && isWhiteSpace(static_cast<char32_t>(codePoint));
}

std::string_view trimmed(std::string_view text) {
    // One walk in constant memory: the kept text runs from the start of the first character
    // that is not white space to the end of the last one.
    GraphemeCursor cursor(text);
    std::optional<std::size_t> first;
    std::size_t last = 0;
    // The cursor always gives 0 first, even for an empty text, so this dereference holds.
    std::size_t previous = *cursor.next();
    while (const std::optional<std::size_t> boundary = cursor.next()) {
        // For "  ab " the characters end at 1 to 5; the first non-space starts at 2 and the last
        // ends at 4, giving "ab".
        if (!isWhiteSpaceCharacter(text.substr(previous, *boundary - previous))) {
            if (!first) first = previous;
            last = *boundary;
        }
        previous = *boundary;
    }
    // With no such character (empty or all white space) the result is the empty view at the text's
    // end.
    return first ? text.substr(*first, last - *first) : text.substr(text.size());
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Full lower-casing may change the length: U+0130 becomes i followed by a combining dot above.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalisation unavailable");
    icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    if (normalizer->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
    // ICU calls do nothing on a status already holding an error, so the quick check's status is
    // cleared first.
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    normalizer->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU could not normalise the text");
    return out;
}

void sortCanonically(std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    // Each key is computed once per name, not on every comparison.
    for (auto& name : names)
        keyed.emplace_back(nfc(name), std::move(name));
    // std::string compares chars as unsigned bytes, and UTF-8 byte order is code point order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    names.clear();
    for (auto& [key, name] : keyed)
        names.push_back(std::move(name));
}

bool isValidUTF8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const uint8_t lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        // Only the second byte's range depends on the lead; ED A0 80 would encode U+D800 and fails
        // the 0x9F ceiling.
        uint8_t low = 0x80, high = 0xBF;
        // Leads 0x80 to 0xC1 (continuation bytes and overlong two-byte leads) and 0xF5 upward
        // reach the final branch and fail.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;  // no overlong forms
            if (lead == 0xED) high = 0x9F; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F; // nothing past U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the text's end fails; i < size keeps the subtraction from
        // wrapping.
        if (size - i < length) return false;
        if (data[i + 1] < low || data[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

std::string latin1ToUTF8(std::string_view bytes) {
    std::string out;
    // Bytes below 0x80 stay one byte and the rest take two (0xE9 becomes C3 A9).
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char byte : bytes)
        appendUTF8(out, byte);
    return out;
}

void appendUTF8(std::string& out, char32_t codePoint) {
    // Code points above U+10FFFF and the surrogates have no UTF-8 form, so U+FFFD is written
    // instead.
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) codePoint = 0xFFFD;
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        // For U+20AC, 0x20AC >> 12 is 2, giving E2, then 0x82 and 0xAC from the next two six-bit
        // groups.
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

} // namespace haldimere::UnicodeText
