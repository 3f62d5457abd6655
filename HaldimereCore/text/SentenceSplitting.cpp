// ICU's sentence breaker over UTF-8 text, with a break dropped where the text before it ends in
// an abbreviation or an initial. ICU's own filtered breaker is not used: it matches its
// suppressions at the end of any word, so a "p." entry would join "help." to the next sentence.
#include "HaldimereCore/text/SentenceSplitting.h"

#include "HaldimereCore/text/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

namespace haldimere::SentenceSplitting {

namespace {

// Whether a word may start at byte `at`: the text before it ends in no letter, mark or digit.
bool startsWord(std::string_view text, std::size_t at) {
    if (at == 0) return true;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t index = int32_t(at);
    UChar32 c;
    U8_PREV(bytes, 0, index, c);
    return c < 0 || !(U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK));
}

// Whether the piece, without its trailing white space, ends in an abbreviation or an initial.
bool endsInAbbreviation(std::string_view piece) {
    const std::string_view text = UnicodeText::trimmed(piece);
    if (!text.ends_with('.')) return false;
    for (std::string_view abbreviation : abbreviations()) {
        if (text.ends_with(abbreviation) && startsWord(text, text.size() - abbreviation.size()))
            return true;
    }
    if (text.size() < 2) return false; // a full stop alone
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t index = int32_t(text.size() - 1);
    UChar32 c;
    U8_PREV(bytes, 0, index, c);
    return c >= 0 && u_isupper(c) && startsWord(text, std::size_t(index));
}

} // namespace

// Only abbreviations that in office and legal English are nearly always followed by more of the
// same sentence (a name, a number, a case name or a date) are listed. Those that as often end a
// sentence ("etc.", "Esq.", "Jr.", "ibid.", "a.m.", "p.m.") are left out: each entry trades a
// sentence cut in two for two sentences joined into one, and a joined uncited sentence would
// pass the citation check under its neighbour's marker.
const std::vector<std::string_view>& abbreviations() {
    static const std::vector<std::string_view> list = {
        // Titles.
        "Mr.", "Mrs.", "Ms.", "Messrs.", "Dr.", "Prof.", "Hon.", "Rev.", "St.",
        // References that a number follows.
        "No.", "Nos.", "Art.", "Sec.", "Cl.", "cl.", "Sch.", "Ch.", "Fig.", "para.", "paras.", "p.",
        "pp.",
        // Companies.
        "Co.", "Corp.", "Inc.", "Ltd.",
        // Case names and Latin.
        "v.", "vs.", "cf.", "e.g.", "i.e.", "et al.", "approx.",
        // Months, which a day or a year follows.
        "Jan.", "Feb.", "Mar.", "Apr.", "Jun.", "Jul.", "Aug.", "Sep.", "Sept.", "Oct.", "Nov.",
        "Dec."};
    return list;
}

std::vector<Range> sentences(std::string_view text, const std::vector<Range>& quiet) {
    std::vector<Range> result;
    if (text.empty()) return result;
    // The breaker counts in 32 bits; no reply comes near that, so such a text is one piece.
    if (text.size() >= std::size_t(INT32_MAX)) return {{0, text.size()}};
    std::string masked(text);
    for (const Range& range : quiet) {
        const std::size_t end = std::min(range.end, text.size());
        if (range.begin < end)
            std::fill(masked.begin() + std::ptrdiff_t(range.begin),
                      masked.begin() + std::ptrdiff_t(end), ' ');
    }

    UErrorCode status = U_ZERO_ERROR;
    icu::LocalUTextPointer source(
        utext_openUTF8(nullptr, masked.data(), int64_t(masked.size()), &status));
    std::unique_ptr<icu::BreakIterator> breaker(
        icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaker) throw std::runtime_error("Out of memory.");
    breaker->setText(source.getAlias(), status);
    if (U_FAILURE(status)) throw std::runtime_error("Out of memory.");

    std::size_t start = 0;
    for (int32_t next = breaker->next(); next != icu::BreakIterator::DONE; next = breaker->next()) {
        const auto end = std::size_t(next);
        if (end < text.size() && endsInAbbreviation(text.substr(start, end - start))) continue;
        result.push_back({start, end});
        start = end;
    }
    return result;
}

} // namespace haldimere::SentenceSplitting
