// Word and line splitting over the code points of UTF-8 text, with ICU's character categories.
#include "HaldimereCore/text/WordSplitting.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace haldimere::WordSplitting {

namespace {

// Walks the code points of UTF-8 text, handing each with its bytes; an ill-formed byte comes
// as U+FFFD with that one byte, so nothing is lost.
template <typename Visit> void forEachCodePoint(std::string_view text, Visit&& visit) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = int32_t(text.size());
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) c = 0xFFFD;
        visit(c, text.substr(std::size_t(start), std::size_t(i - start)));
    }
}

bool isNewline(UChar32 c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

} // namespace

std::vector<std::string> words(std::string_view text, WordCharacters kept) {
    const uint32_t categories =
        U_GC_L_MASK | U_GC_M_MASK | (kept == WordCharacters::lettersAndNumbers ? U_GC_N_MASK : 0);
    std::vector<std::string> result;
    std::string current;
    forEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
        if (U_GET_GC_MASK(c) & categories) {
            current += bytes;
        } else if (!current.empty()) {
            result.push_back(std::move(current));
            current.clear();
        }
    });
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result(1);
    forEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
        if (isNewline(c))
            result.emplace_back();
        else
            result.back() += bytes;
    });
    return result;
}

std::string trimSpacesAndTabs(std::string_view text) {
    std::size_t first = text.size(), last = 0;
    forEachCodePoint(text, [&, offset = std::size_t(0)](UChar32 c, std::string_view bytes) mutable {
        if (!(c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR)) {
            first = std::min(first, offset);
            last = offset + bytes.size();
        }
        offset += bytes.size();
    });
    return first >= last ? std::string() : std::string(text.substr(first, last - first));
}

} // namespace haldimere::WordSplitting
