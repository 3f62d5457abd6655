// Knuth-Morris-Pratt: every byte of the text is looked at a bounded number of times.
#include "ModelRuntime/template/TextSearch.h"

#include "ModelRuntime/template/Value.h"

namespace haldimere::runtime::jinja {

// border_[i] is the length of the longest proper prefix of needle_[0..i] that is also a suffix of
// it, and k carries the previous entry forward. For "aab" the table becomes 0, 1, 0.
TextSearch::TextSearch(std::string_view needle) : needle_(needle), border_(needle.size(), 0) {
    for (std::size_t i = 1, k = 0; i < needle_.size(); ++i) {
        while (k > 0 && needle_[i] != needle_[k])
            k = border_[k - 1];
        if (needle_[i] == needle_[k]) ++k;
        border_[i] = static_cast<std::uint32_t>(k);
    }
}

std::size_t TextSearch::find(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::string::npos;
    if (needle_.size() <= 1) return text.find(needle_, from); // a byte scan is linear already
    for (std::size_t i = from, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != needle_[k])
            k = border_[k - 1];
        // k counts the needle bytes matched so far. A mismatch falls back through border_ instead
        // of moving i backward, so each text byte is read once. A full match starts at i + 1 -
        // size.
        if (text[i] == needle_[k] && ++k == needle_.size()) return i + 1 - needle_.size();
    }
    return std::string::npos;
}

void chargeSearch(Budget& budget, std::string_view text, std::string_view needle) {
    // One step per 64 bytes of text and needle together: a 100-byte text with a 20-byte needle
    // charges 1, and anything under 64 bytes charges nothing.
    budget.spendSteps(static_cast<int64_t>((text.size() + needle.size()) / 64));
}

} // namespace haldimere::runtime::jinja
