// The ASCII test and the per-thread ICU character break iterator.
#include "HaldimereCore/text/CharacterBreaks.h"

#include <unicode/locid.h>

#include <memory>
#include <stdexcept>

namespace haldimere::CharacterBreaks {

// Any byte of 0x80 or above belongs to a multi-byte UTF-8 sequence and sends the caller to ICU; an
// empty text counts as ASCII.
bool isASCII(std::string_view text) {
    for (unsigned char byte : text) {
        if (byte >= 0x80) return false;
    }
    return true;
}

icu::BreakIterator& threadIterator() {
    // Made once per thread, on its first call; if ICU fails, this call throws instead of returning
    // an iterator.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made)
            throw std::runtime_error("ICU character breaks unavailable");
        return made;
    }();
    return *iterator;
}

} // namespace haldimere::CharacterBreaks
