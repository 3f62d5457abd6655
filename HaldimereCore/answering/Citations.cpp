// Citation checking and grounding over ICU regular expressions and the sentence splitter.
#include "HaldimereCore/answering/Citations.h"

#include "HaldimereCore/platform/Precondition.h"
#include "HaldimereCore/text/SentenceSplitting.h"
#include "HaldimereCore/text/UnicodeText.h"
#include "HaldimereCore/text/WordSplitting.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>

namespace haldimere {

using icu::UnicodeString;

namespace {

// Matches one bracket holding digit runs separated by commas or semicolons with optional spaces,
// and group 1 is the inside. "[2]", "[1, 3]" and "[1;3]" each match once, while "[1][3]" gives two
// matches.
constexpr const char* markerPattern = R"(\[(\d+(?:\s*[,;]\s*\d+)*)\])";
// Anchored at both ends, it matches a piece made only of markers and white space, such as "[2]" or
// "[1][3] ".
constexpr const char* markerOnlyPattern = R"(^(\[\d+(?:\s*[,;]\s*\d+)*\]\s*)+$)";
// Catches a Markdown line start (one to six hashes, a bullet "-", "*" or "•", or "1." or "2)")
// followed by white space. check removes only the first match, at the start of the line.
constexpr const char* linePrefixPattern = R"(^\s*(#{1,6}|[-*•]|\d+[.)])\s+)";
// Bold and underline pairs and backticks are removed wherever they occur, but single "*" or "_"
// characters stay.
constexpr const char* emphasisPattern = R"(\*\*|__|`)";
// Matches special tokens written as "<|" plus lowercase letters or underscores plus "|>", such as
// "<|message|>".
constexpr const char* specialTokenPattern = R"(<\|[a-z_]+\|>)";
// A figure starts with a digit, continues with digits or commas, and may have a decimal part, so
// "1,250.00" is one match and "3.5" another.
constexpr const char* figuresPattern = R"(\d[\d,]*(?:\.\d+)?)";
// retag replaces white space before . , ; ! or ? with the mark alone through "$1", so "due ."
// becomes "due.".
constexpr const char* spaceBeforePunctuationPattern = R"(\s+([.,;!?]))";

// With three sentence keywords, one shared gives 0.333 and fails, while two give 0.667 and pass.
// With two keywords, one shared gives 0.5 and passes.
constexpr double supportThreshold = 0.34;

// keywords() already skips words under four graphemes, so this list only needs common longer
// words. It is built once, on first use.
const std::set<std::string>& groundingStopwords() {
    static const std::set<std::string> words = {
        "that",  "this",  "with",   "from",  "have",  "will",     "shall", "must",
        "their", "there", "which",  "these", "those", "would",    "could", "should",
        "about", "after", "before", "being", "been",  "were",     "they",  "them",
        "than",  "then",  "also",   "only",  "into",  "upon",     "such",  "each",
        "other", "more",  "most",   "some",  "least", "documents"};
    return words;
}

// Every caller passes one of the constant patterns above, so a compile failure is handled by
// precondition rather than returned to the caller.
std::unique_ptr<icu::RegexPattern> compile(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(UnicodeString::fromUTF8(pattern), 0, status));
    precondition(U_SUCCESS(status) && compiled, "Citations: a built-in pattern does not compile");
    return compiled;
}

// The marker pattern is shared by every call; RegexPattern is safe to use from several threads,
// each call making its own matcher.
const icu::RegexPattern& marker() {
    // The pattern is compiled once, on first use, and then shared.
    static const std::unique_ptr<icu::RegexPattern> pattern = compile(markerPattern);
    return *pattern;
}

// A matcher that ICU cannot create becomes a std::runtime_error, so callers never see a null
// matcher.
std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern& pattern,
                                              const UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status) || !matcher) throw std::runtime_error("Out of memory.");
    return matcher;
}

// On an ICU error the input comes back unchanged instead of an error. replacement may refer to
// groups, as "$1" does in retag.
UnicodeString replaceAll(const icu::RegexPattern& pattern, const UnicodeString& text,
                         const char* replacement) {
    UErrorCode status = U_ZERO_ERROR;
    UnicodeString result =
        matcherFor(pattern, text)->replaceAll(UnicodeString::fromUTF8(replacement), status);
    return U_FAILURE(status) ? text : result;
}

// Only the first match is removed. With the anchored line-prefix pattern this strips one list
// marker, so "- 1. Rent" becomes "1. Rent".
UnicodeString replaceFirst(const icu::RegexPattern& pattern, const UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    UnicodeString result = matcherFor(pattern, text)->replaceFirst(UnicodeString(), status);
    return U_FAILURE(status) ? text : result;
}

// It returns true if find succeeds anywhere, so a test of the whole text needs a pattern anchored
// with ^ and $, as markerOnly is.
bool matchesWhole(const icu::RegexPattern& pattern, const UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    bool found = matcherFor(pattern, text)->find(status);
    return U_SUCCESS(status) && found;
}

UnicodeString removeMarkers(const UnicodeString& text) {
    return replaceAll(marker(), text, "");
}

std::string utf8(const UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Parses a decimal integer the way the reply's markers are read: an optional sign, then ASCII
// digits, within the 64-bit range; anything else does not parse.
std::optional<std::int64_t> parseInteger(const UnicodeString& piece) {
    // from_chars accepts a leading '-' but not '+', so a '+' is stepped over at first. For
    // example, "+7" gives 7, "-3" gives -3, "12a" and a lone "-" give nothing, and a value beyond
    // 64 bits fails in from_chars and gives nothing.
    std::string text = utf8(piece);
    std::size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    for (std::size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    std::int64_t value = 0;
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Each marker's inside is split on commas, semicolons and spaces, with empty pieces skipped. "[1,
// 3] … [3]" gives 1, 3, 3, keeping reply order and repeats; check sorts and removes the repeats
// later.
std::vector<std::int64_t> citedNumbers(const UnicodeString& text) {
    std::vector<std::int64_t> numbers;
    auto matcher = matcherFor(marker(), text);
    UErrorCode status = U_ZERO_ERROR;
    while (matcher->find(status) && U_SUCCESS(status)) {
        UnicodeString group = matcher->group(1, status);
        if (U_FAILURE(status)) break;
        UnicodeString piece;
        auto flush = [&] {
            if (!piece.isEmpty())
                if (auto number = parseInteger(piece)) numbers.push_back(*number);
            piece.remove();
        };
        for (int32_t i = 0; i < group.length(); ++i) {
            char16_t unit = group.charAt(i);
            if (unit == u',' || unit == u';' || unit == u' ')
                flush();
            else
                piece.append(unit);
        }
        flush();
    }
    return numbers;
}

// The byte ranges of the citation markers in UTF-8 text.
std::vector<SentenceSplitting::Range> markerRanges(const std::string& text) {
    std::vector<SentenceSplitting::Range> ranges;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher runs over a UTF-8 UText, so start64 and end64 are byte offsets into text, the
    // same units SentenceSplitting's ranges use.
    icu::LocalUTextPointer source(
        utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status));
    std::unique_ptr<icu::RegexMatcher> matcher(marker().matcher(status));
    if (U_FAILURE(status) || !matcher) throw std::runtime_error("Out of memory.");
    matcher->reset(source.getAlias());
    while (matcher->find(status) && U_SUCCESS(status)) {
        const int64_t begin = matcher->start64(status), end = matcher->end64(status);
        if (U_FAILURE(status)) break;
        ranges.push_back({std::size_t(begin), std::size_t(end)});
    }
    return ranges;
}

// The sentences of one line. Markers count as white space to the breaker, so a marker written
// straight after a full stop, question mark, closing quote or parenthesis stays with the
// sentence it follows instead of being cut off with the next one.
std::vector<UnicodeString> sentencePieces(const UnicodeString& line) {
    std::vector<UnicodeString> result;
    const std::string text = utf8(line);
    // A marker the breaker cut off on its own, such as "[2]" after "Rent is due.", is appended to
    // the previous piece with a space. A marker-only piece with no piece before it stays a piece
    // of its own.
    static const std::unique_ptr<icu::RegexPattern> markerOnly = compile(markerOnlyPattern);
    for (const auto& range : SentenceSplitting::sentences(text, markerRanges(text))) {
        const std::string_view trimmed = UnicodeText::trimmed(
            std::string_view(text).substr(range.begin, range.end - range.begin));
        // Ranges that hold only white space give no sentence.
        if (trimmed.empty()) continue;
        UnicodeString piece = UnicodeString::fromUTF8(trimmed);
        if (!result.empty() && matchesWhole(*markerOnly, piece)) {
            result.back().append(u' ').append(piece);
            continue;
        }
        result.push_back(std::move(piece));
    }
    return result;
}

std::string joinNumbers(const std::vector<std::int64_t>& numbers, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i) out += separator;
        out += std::to_string(numbers[i]);
    }
    return out;
}

// The not-found test ignores case; folding both sides makes it a plain containment test.
bool containsIgnoringCase(const UnicodeString& text, const char* phrase) {
    // Both sides are case-folded, so "NOT FOUND IN THESE DOCUMENTS" and "not found in these
    // documents" both match.
    UnicodeString haystack(text);
    UnicodeString needle = UnicodeString::fromUTF8(phrase);
    haystack.foldCase();
    needle.foldCase();
    return haystack.indexOf(needle) >= 0;
}

struct PassageTerms {
    std::set<std::string> figures;
    std::set<std::string> keywords;
};

// The share of the sentence's keywords found in the passage, or nothing when the passage does
// not support the sentence.
std::optional<double> supportRatio(const std::set<std::string>& sentenceFigures,
                                   const std::set<std::string>& sentenceKeywords,
                                   const PassageTerms& passage) {
    // Every figure in the sentence must appear in the passage after figures() normalisation, so
    // "£1,250.00" in the sentence matches "1250" in the passage. One missing figure rejects the
    // passage whatever the keywords.
    for (const auto& figure : sentenceFigures)
        if (!passage.figures.count(figure)) return std::nullopt;
    // A sentence with no keywords is supported by any passage that holds all its figures,
    // including a sentence with no figures at all.
    if (sentenceKeywords.empty()) return 1.0;
    std::size_t shared = 0;
    for (const auto& word : sentenceKeywords)
        shared += passage.keywords.count(word);
    double ratio = double(shared) / double(sentenceKeywords.size());
    if (ratio >= supportThreshold) return ratio;
    return std::nullopt;
}

} // namespace

// Sentences are joined with one space and no separator is added at the ends, so an answer with no
// sentences gives an empty string.
std::string CheckedAnswer::text() const {
    std::string out;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        if (i) out += ' ';
        out += sentences[i].text;
    }
    return out;
}

// Collecting into a set sorts and de-duplicates across sentences, so [2] in two sentences is
// listed once.
std::vector<std::int64_t> CheckedAnswer::citedPassages() const {
    std::set<std::int64_t> numbers;
    for (const auto& sentence : sentences)
        numbers.insert(sentence.citations.begin(), sentence.citations.end());
    return {numbers.begin(), numbers.end()};
}

namespace Citations {

// Only text after the last "<|channel|>final<|message|>" is kept when channel tokens appear, and
// remaining special tokens are then removed. Next, thinking blocks are cut: an unclosed "<think>"
// removes everything to the end, and a leftover "</think>" removes everything before it.
std::string stripThinking(const std::string& input) {
    std::string text = input;
    if (text.find("<|channel|>") != std::string::npos ||
        text.find("<|message|>") != std::string::npos) {
        static const std::string finalChannel = "<|channel|>final<|message|>";
        std::size_t at = text.rfind(finalChannel);
        // A channelled reply with no final channel yields an empty string, which check turns into
        // a not-found answer.
        if (at == std::string::npos) return {};
        static const std::unique_ptr<icu::RegexPattern> specialToken = compile(specialTokenPattern);
        text = utf8(replaceAll(*specialToken,
                               UnicodeString::fromUTF8(text.substr(at + finalChannel.size())), ""));
    }
    static const std::string open = "<think>", close = "</think>";
    // Each pass searches again from the start of the edited text, so every block is removed,
    // however many there are.
    for (std::size_t start; (start = text.find(open)) != std::string::npos;) {
        std::size_t end = text.find(close, start + open.size());
        if (end == std::string::npos)
            text.erase(start);
        else
            text.erase(start, end + close.size() - start);
    }
    // Only the first stray closing tag is handled, so everything up to and including it is
    // dropped.
    if (std::size_t stray = text.find(close); stray != std::string::npos)
        text.erase(0, stray + close.size());
    return std::string(UnicodeText::trimmed(text));
}

std::vector<std::int64_t> cited(const std::string& text) {
    return citedNumbers(UnicodeString::fromUTF8(text));
}

std::vector<std::string> sentences(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& piece : sentencePieces(UnicodeString::fromUTF8(text)))
        out.push_back(utf8(piece));
    return out;
}

// The reply is stripped, then each line loses its list prefix and emphasis, is split into
// sentences, and each sentence is kept or counted by its markers. An empty reply gives no
// sentences, which means not found.
CheckedAnswer check(const std::string& reply, std::int64_t passageCount) {
    CheckedAnswer answer;
    UnicodeString text = UnicodeString::fromUTF8(stripThinking(reply));
    if (text.isEmpty()) return answer;
    // "Not found in these documents" without its full stop, so "…documents" alone counts too.
    if (containsIgnoringCase(text, "Not found in these documents") && citedNumbers(text).empty())
        return answer;

    static const std::unique_ptr<icu::RegexPattern> linePrefix = compile(linePrefixPattern);
    static const std::unique_ptr<icu::RegexPattern> emphasis = compile(emphasisPattern);
    for (const auto& rawLine : WordSplitting::lines(utf8(text))) {
        UnicodeString line =
            replaceAll(*emphasis, replaceFirst(*linePrefix, UnicodeString::fromUTF8(rawLine)), "");
        for (const auto& sentence : sentencePieces(line)) {
            std::vector<std::int64_t> numbers = citedNumbers(sentence);
            if (numbers.empty()) {
                // A sentence with no marker at all is removed, and this counter records how many
                // were.
                ++answer.droppedUncited;
                continue;
            }
            // The in-range numbers are sorted and made distinct, which is the form CitedSentence
            // requires.
            std::vector<std::int64_t> inRange;
            for (auto n : numbers)
                if (n >= 1 && n <= passageCount) inRange.push_back(n);
            std::sort(inRange.begin(), inRange.end());
            inRange.erase(std::unique(inRange.begin(), inRange.end()), inRange.end());
            // When every number is in range, the sentence keeps its own wording and markers, so
            // "Rent is £900 [2][2]." with three passages keeps its text and gets citations {2}.
            bool allInRange = inRange.size() > 0 &&
                              std::all_of(numbers.begin(), numbers.end(),
                                          [&](auto n) { return n >= 1 && n <= passageCount; });
            if (allInRange) {
                answer.sentences.push_back({utf8(sentence), inRange});
                continue;
            }
            // Otherwise the markers are removed and only the valid numbers are put back as one
            // tag. With three passages, "Due monthly. [1][7]" becomes "Due monthly. [1]". If no
            // number is valid, no tag is added and the sentence keeps empty citations for ground
            // to place or drop.
            std::string bare = WordSplitting::trimSpacesAndTabs(utf8(removeMarkers(sentence)));
            if (!inRange.empty()) bare += " [" + joinNumbers(inRange, ", ") + "]";
            answer.sentences.push_back({bare, inRange});
        }
    }
    return answer;
}

std::set<std::string> figures(const std::string& text) {
    std::set<std::string> result;
    // Compiled per call: the pattern is cheap and the function stays free of shared state.
    auto pattern = compile(figuresPattern);
    UnicodeString source = UnicodeString::fromUTF8(text);
    auto matcher = matcherFor(*pattern, source);
    UErrorCode status = U_ZERO_ERROR;
    while (matcher->find(status) && U_SUCCESS(status)) {
        std::string figure = utf8(matcher->group(status));
        // Commas are removed so that "1,250" and "1250" compare equal, but a full stop stays, so
        // "1.500" is not changed.
        std::erase(figure, ',');
        // A trailing ".00" is dropped, so "1,250.00" becomes "1250". "3.50" keeps its decimal
        // part.
        if (figure.size() >= 3 && figure.compare(figure.size() - 3, 3, ".00") == 0)
            figure.resize(figure.size() - 3);
        result.insert(figure);
    }
    return result;
}

std::set<std::string> keywords(const std::string& text) {
    std::set<std::string> result;
    static const std::string_view suffixes[] = {"ing", "ed", "es", "s"};
    for (auto& word : WordSplitting::words(UnicodeText::lowercased(text),
                                           WordSplitting::WordCharacters::letters)) {
        std::size_t length = UnicodeText::graphemeCount(word);
        // Words are lowercased and made only of letters, under four graphemes or in the stopword
        // list are skipped, and the length counts graphemes, not bytes.
        if (length < 4 || groundingStopwords().count(word)) continue;
        // One suffix at most, and only when more than three characters remain.
        for (std::string_view suffix : suffixes) {
            // Suffixes are tried in listed order and at most one is cut, and only when more than
            // three characters would remain. "payments" (8) loses "s" and becomes "payment",
            // "rented" (6) loses "ed" and becomes "rent", while "uses" (4) keeps everything.
            if (word.ends_with(suffix) && length > suffix.size() + 3) {
                word.resize(word.size() - suffix.size());
                break;
            }
        }
        result.insert(word);
    }
    return result;
}

// The text is trimmed and spaces before punctuation are closed up. The tags go just before a final
// . ! or ?, so "Rent is due monthly ." with {2} becomes "Rent is due monthly [2].". Without a
// final mark the tags follow after a space.
std::string retag(const std::string& text, const std::vector<std::int64_t>& numbers) {
    static const std::unique_ptr<icu::RegexPattern> spaceBeforePunctuation =
        compile(spaceBeforePunctuationPattern);
    std::string body =
        utf8(replaceAll(*spaceBeforePunctuation,
                        UnicodeString::fromUTF8(WordSplitting::trimSpacesAndTabs(text)), "$1"));
    std::string tags;
    for (auto n : numbers)
        tags += "[" + std::to_string(n) + "]";
    if (!body.empty() && (body.back() == '.' || body.back() == '!' || body.back() == '?')) {
        char last = body.back();
        body.pop_back();
        return body + " " + tags + last;
    }
    return body + " " + tags;
}

// Each passage's figures and keywords are worked out once. Each sentence is then judged on its
// text with the markers removed, and the incoming counts are carried over and added to.
CheckedAnswer ground(const CheckedAnswer& answer, const std::vector<std::string>& passages) {
    std::vector<PassageTerms> terms;
    terms.reserve(passages.size());
    for (const auto& passage : passages)
        terms.push_back({figures(passage), keywords(passage)});

    CheckedAnswer result;
    result.droppedUncited = answer.droppedUncited;
    result.droppedUnsupported = answer.droppedUnsupported;
    result.moved = answer.moved;
    for (const auto& sentence : answer.sentences) {
        std::string bare = utf8(removeMarkers(UnicodeString::fromUTF8(sentence.text)));
        std::set<std::string> sentenceFigures = figures(bare), sentenceKeywords = keywords(bare);
        auto ratioFor = [&](std::int64_t n) -> std::optional<double> {
            // A number outside the passages counts as unsupported instead of indexing past the end
            // of terms.
            if (n < 1 || n > std::int64_t(terms.size())) return std::nullopt;
            return supportRatio(sentenceFigures, sentenceKeywords, terms[std::size_t(n - 1)]);
        };

        std::vector<std::int64_t> kept;
        for (auto n : sentence.citations)
            if (ratioFor(n)) kept.push_back(n);
        // kept is built from citations in order, so the two are equal exactly when no citation was
        // rejected. Such a sentence is kept word for word.
        if (!kept.empty() && kept == sentence.citations) {
            result.sentences.push_back(sentence);
            continue;
        }
        // When some citations are rejected, the sentence is retagged with only the supporting ones
        // and counted as moved.
        if (!kept.empty()) {
            result.sentences.push_back({retag(bare, kept), kept});
            ++result.moved;
            continue;
        }
        std::optional<std::int64_t> best;
        double bestRatio = 0;
        // With no supported citation, every passage is tried. The strict > keeps the lowest number
        // on a tie, and if no passage passes, the sentence is dropped and counted.
        for (std::int64_t n = 1; n <= std::int64_t(terms.size()); ++n) {
            auto ratio = ratioFor(n);
            if (ratio && (!best || *ratio > bestRatio)) {
                best = n;
                bestRatio = *ratio;
            }
        }
        if (!best) {
            ++result.droppedUnsupported;
            continue;
        }
        result.sentences.push_back({retag(bare, {*best}), {*best}});
        ++result.moved;
    }
    return result;
}

} // namespace Citations

} // namespace haldimere
