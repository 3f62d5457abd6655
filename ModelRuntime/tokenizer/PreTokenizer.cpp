// Pre-tokenizers: Split (a literal or an ICU regular expression, with the five ways of keeping
// the delimiters), ByteLevel, Metaspace and Sequence.
#include "ModelRuntime/tokenizer/PreTokenizer.h"

#include <algorithm>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "ModelRuntime/tokenizer/BertPreTokenizer.h"
#include "ModelRuntime/tokenizer/ByteLevel.h"
#include "ModelRuntime/tokenizer/Normalizer.h"
#include "ModelRuntime/tokenizer/Tokenizer.h"
#include "ModelRuntime/tokenizer/Utf8.h"

namespace haldimere::runtime::tokenizer {

namespace {

// ICU counts its time limit in steps of its match engine, each about a millisecond: one search
// of a real pattern takes a tiny fraction of a step.
constexpr int32_t regexTimeLimit = 500;
// A cap of 8 MiB (8 << 20 bytes) on the memory ICU may use for backtracking in one search.
constexpr int32_t regexStackBytes = 8 << 20;
constexpr const char* patternTooCostly =
    "This model's tokenizer has a split pattern that takes too long on this text.";
constexpr const char* patternFailure =
    "This model's tokenizer could not apply its split pattern to this text.";

// A run of the text, as byte offsets, and whether the pattern matched it.
struct Segment {
    // Half-open byte range [begin, end) into the piece's text.
    size_t begin = 0, end = 0;
    bool match = false;
};

// Finds the matches of a pattern: a literal string or an ICU regular expression.
class Matcher {
  public:
    // A literal matcher leaves regex_ null, which is how segments() tells the two kinds apart.
    static Matcher literal(std::string text) {
        Matcher m;
        m.literal_ = std::move(text);
        return m;
    }
    // The pattern is compiled once, when the file is loaded. A syntax error throws here rather
    // than on the first text.
    static Matcher regex(const std::string& source) {
        Matcher m;
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        m.regex_.reset(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), where, status));
        if (U_FAILURE(status))
            throw TokenizerError("This model's tokenizer has a split pattern that cannot be read.");
        return m;
    }

    // The whole text as alternating unmatched and matched segments (empty ones left out).
    std::vector<Segment> segments(const std::string& text) const {
        std::vector<std::pair<size_t, size_t>> matches =
            regex_ ? regexMatches(text) : literalMatches(text);
        std::vector<Segment> out;
        size_t last = 0;
        for (const auto& [begin, end] : matches) {
            // Zero-width matches are skipped, so no empty delimiter segment is ever produced. For
            // example, literal "-" on "a--b" yields matches (1,2) and (2,3). That becomes the
            // segments a/unmatched, -/matched, -/matched, b/unmatched, with the two adjacent
            // matches kept apart.
            if (begin == end) continue;
            if (begin > last) out.push_back({last, begin, false});
            out.push_back({begin, end, true});
            last = end;
        }
        // The text after the last match, if any, becomes a final unmatched segment.
        if (last < text.size()) out.push_back({last, text.size(), false});
        return out;
    }

  private:
    std::vector<std::pair<size_t, size_t>> literalMatches(const std::string& text) const {
        std::vector<std::pair<size_t, size_t>> out;
        // An empty literal matches nothing, so the whole text comes back as one unmatched segment.
        if (literal_.empty()) return out;
        // Each search restarts after the previous match, so matches never overlap: "aa" in "aaa"
        // matches once, at byte 0.
        for (size_t pos = text.find(literal_); pos != std::string::npos;
             pos = text.find(literal_, pos + literal_.size()))
            out.emplace_back(pos, pos + literal_.size());
        return out;
    }

    std::vector<std::pair<size_t, size_t>> regexMatches(const std::string& text) const {
        // ICU reports positions in UTF-16 units, not in bytes of the UTF-8 text.
        const icu::UnicodeString wide = icu::UnicodeString::fromUTF8(text);
        // Byte offset of each UTF-16 index, to report matches in the text's own terms.
        std::vector<size_t> byteAt(static_cast<size_t>(wide.length()) + 1, text.size());
        // Records the byte offset at which each character's first UTF-16 unit starts. For "é!",
        // "é" takes two bytes and one unit, so byteAt is {0, 2, 3}.
        for (size_t bytePos = 0, unit = 0; bytePos < text.size();) {
            byteAt[unit] = bytePos;
            const char32_t c = nextCodePoint(text, bytePos);
            // Characters above U+FFFF take two UTF-16 units (a surrogate pair).
            unit += c >= 0x10000 ? 2 : 1;
        }
        std::vector<std::pair<size_t, size_t>> out;
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(regex_->matcher(wide, status));
        // A pattern from the file can backtrack without end on some texts: each search gets a
        // bounded time and backtracking memory, and running out fails the tokenization rather
        // than giving a silently different split.
        if (U_SUCCESS(status)) matcher->setTimeLimit(regexTimeLimit, status);
        if (U_SUCCESS(status)) matcher->setStackLimit(regexStackBytes, status);
        if (U_FAILURE(status)) throw TokenizerError(patternFailure);
        // The loop stops at the first search that finds nothing or fails. The status then tells
        // the two apart.
        while (matcher->find(status) && U_SUCCESS(status)) {
            const int32_t begin = matcher->start(status), end = matcher->end(status);
            if (U_FAILURE(status)) break;
            out.emplace_back(byteAt[begin], byteAt[end]);
        }
        // Running out of time or backtracking memory gets its own message, apart from other ICU
        // failures.
        if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW)
            throw TokenizerError(patternTooCostly);
        if (U_FAILURE(status)) throw TokenizerError(patternFailure);
        return out;
    }

    std::string literal_;
    std::unique_ptr<icu::RegexPattern> regex_;
};

// The five ways tokenizer.json can treat delimiters, read by behaviorFromName from their exact,
// case-sensitive names.
enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

Behavior behaviorFromName(const std::string& name) {
    if (name == "Removed") return Behavior::removed;
    if (name == "Isolated") return Behavior::isolated;
    if (name == "MergedWithPrevious") return Behavior::mergedWithPrevious;
    if (name == "MergedWithNext") return Behavior::mergedWithNext;
    if (name == "Contiguous") return Behavior::contiguous;
    throw TokenizerError("This model's tokenizer uses an unsupported split behavior: " + name +
                         ".");
}

// Keeps the segments in order, each joining the last one kept where joins(its match, the
// previous segment's match) holds.
template <typename Joins>
std::vector<Segment> joinRuns(const std::vector<Segment>& segments, const Joins& joins) {
    // previousMatch is the flag of the segment just seen, not of the last kept one, so the join
    // test always compares direct neighbours.
    std::vector<Segment> kept;
    bool previousMatch = false;
    for (const Segment& s : segments) {
        if (!kept.empty() && joins(s.match, previousMatch)) {
            Segment& last = kept.back();
            // Taking the min and max makes the join correct in either walking direction. In the
            // reversed walk used by mergedWithNext, segments arrive in falling order.
            last = {std::min(last.begin, s.begin), std::max(last.end, s.end), last.match};
        } else {
            kept.push_back(s);
        }
        previousMatch = s.match;
    }
    return kept;
}

// Splits one piece at the matcher's segments, keeping the delimiters as `behavior` says.
void splitPiece(const Piece& piece, const Matcher& matcher, Behavior behavior, bool invert,
                std::vector<Piece>& out) {
    std::vector<Segment> segments = matcher.segments(piece.text);
    // With invert, the unmatched runs act as the delimiters and the matches as the content.
    if (invert)
        for (auto& s : segments)
            s.match = !s.match;
    std::vector<Segment> kept;
    switch (behavior) {
    // Delimiters are dropped: "a-b" with "-" gives "a" and "b".
    case Behavior::removed:
        for (const auto& s : segments)
            if (!s.match) kept.push_back(s);
        break;
    case Behavior::isolated:
        // Every segment becomes its own piece: "a-b" gives "a", "-" and "b".
        kept = std::move(segments);
        break;
    case Behavior::contiguous:
        // Adjacent segments with the same flag join: "a--b" with "-" gives "a", "--" and "b".
        kept = joinRuns(segments, [](bool match, bool previous) { return match == previous; });
        break;
    case Behavior::mergedWithPrevious:
        // A delimiter joins the non-delimiter before it: "a-b" gives "a-" and "b". In "a--b" the
        // second "-" follows a match, so it stays alone: "a-", "-", "b".
        kept = joinRuns(segments, [](bool match, bool previous) { return match && !previous; });
        break;
    case Behavior::mergedWithNext:
        // A match joins the segment after it: the same walk from the end.
        std::reverse(segments.begin(), segments.end());
        // Walked backwards, "a-b" gives "a" and "-b". The final reverse restores text order.
        kept = joinRuns(segments, [](bool match, bool previous) { return match && !previous; });
        std::reverse(kept.begin(), kept.end());
        break;
    }
    // Only a segment at byte 0 of a piece that itself began the input keeps atStart.
    for (const auto& s : kept)
        if (s.end > s.begin)
            out.push_back(
                {piece.text.substr(s.begin, s.end - s.begin), piece.atStart && s.begin == 0});
}

class Split final : public PreTokenizer {
  public:
    Split(Matcher matcher, Behavior behavior, bool invert)
        : matcher_(std::move(matcher)), behavior_(behavior), invert_(invert) {}
    // Each piece is split on its own, and the results are appended in order, replacing the old
    // list.
    void split(std::vector<Piece>& pieces) const override {
        std::vector<Piece> out;
        out.reserve(pieces.size());
        for (const auto& piece : pieces)
            splitPiece(piece, matcher_, behavior_, invert_, out);
        pieces = std::move(out);
    }

  private:
    Matcher matcher_;
    Behavior behavior_;
    bool invert_;
};

// The pattern byte-level tokenizers split with when they carry no Split of their own.
constexpr const char* byteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Optionally puts a space before each piece, splits it with the built-in pattern when use_regex is
// set, then maps every piece's bytes through bytesToByteLevel.
class ByteLevelSplit final : public PreTokenizer {
  public:
    ByteLevelSplit(bool addPrefixSpace, bool useRegex) : addPrefixSpace_(addPrefixSpace) {
        if (useRegex) matcher_ = std::make_unique<Matcher>(Matcher::regex(byteLevelPattern));
    }
    void split(std::vector<Piece>& pieces) const override {
        std::vector<Piece> out;
        out.reserve(pieces.size());
        for (auto& piece : pieces) {
            // Every piece not already starting with a space gets one, later pieces and an empty
            // piece included.
            if (addPrefixSpace_ && piece.text.rfind(' ', 0) != 0) piece.text = ' ' + piece.text;
            if (matcher_)
                splitPiece(piece, *matcher_, Behavior::isolated, false, out);
            else
                out.push_back(std::move(piece));
        }
        for (auto& piece : out)
            piece.text = bytesToByteLevel(piece.text);
        pieces = std::move(out);
    }

  private:
    bool addPrefixSpace_;
    std::unique_ptr<Matcher> matcher_;
};

enum class PrependScheme { always, first, never };

class Metaspace final : public PreTokenizer {
  public:
    // matcher_ is built from replacement_, which works only because replacement_ is declared, and
    // so initialized, before matcher_.
    Metaspace(std::string replacement, PrependScheme scheme, bool splitWords)
        : replacement_(std::move(replacement)), scheme_(scheme), splitWords_(splitWords),
          matcher_(Matcher::literal(replacement_)) {}
    void split(std::vector<Piece>& pieces) const override {
        std::vector<Piece> out;
        out.reserve(pieces.size());
        for (auto& piece : pieces) {
            // Spaces become the replacement before anything else, so the split below cuts at
            // former spaces.
            replaceAll(piece.text, " ", replacement_);
            const bool prepend = scheme_ == PrependScheme::always ||
                                 (scheme_ == PrependScheme::first && piece.atStart);
            // A piece already starting with the replacement gets no second one. With the scheme
            // always, "Hello world" becomes "▁Hello▁world", which the split turns into "▁Hello"
            // and "▁world".
            if (prepend && piece.text.rfind(replacement_, 0) != 0)
                piece.text.insert(0, replacement_);
            // Each replacement is merged with the word after it, so it marks the start of that
            // word.
            if (splitWords_)
                splitPiece(piece, matcher_, Behavior::mergedWithNext, false, out);
            else
                out.push_back(std::move(piece));
        }
        pieces = std::move(out);
    }

  private:
    std::string replacement_;
    PrependScheme scheme_;
    bool splitWords_;
    Matcher matcher_;
};

class Sequence final : public PreTokenizer {
  public:
    explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps)
        : steps_(std::move(steps)) {}
    void split(std::vector<Piece>& pieces) const override {
        for (const auto& step : steps_)
            step->split(pieces);
    }

  private:
    std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

} // namespace

// Null entries inside a Sequence are dropped. An entry without a "type" reads as "" and ends in
// the unsupported pre-tokenizer error.
std::unique_ptr<PreTokenizer> PreTokenizer::fromJson(const nlohmann::json& entry) {
    if (entry.is_null()) return nullptr;
    const std::string type = entry.value("type", "");
    if (type == "Sequence") {
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        for (const auto& step : entry.at("pretokenizers"))
            if (auto pre = fromJson(step)) steps.push_back(std::move(pre));
        return std::make_unique<Sequence>(std::move(steps));
    }
    if (type == "Split") {
        const auto& pattern = entry.at("pattern");
        // A "Regex" key selects ICU. Any other pattern must be a {"String": ...} literal, or
        // literalPattern throws.
        Matcher matcher = pattern.contains("Regex")
                              ? Matcher::regex(pattern["Regex"].get<std::string>())
                              : Matcher::literal(literalPattern(pattern, "pre-tokenizer"));
        return std::make_unique<Split>(std::move(matcher),
                                       behaviorFromName(entry.at("behavior").get<std::string>()),
                                       entry.value("invert", false));
    }
    if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
    // Missing keys default to no prefix space and to splitting with the built-in pattern.
    if (type == "ByteLevel")
        return std::make_unique<ByteLevelSplit>(entry.value("add_prefix_space", false),
                                                entry.value("use_regex", true));
    if (type == "Metaspace") {
        // Older files say add_prefix_space instead of naming a scheme.
        PrependScheme scheme =
            entry.value("add_prefix_space", true) ? PrependScheme::always : PrependScheme::never;
        const std::string name = entry.value("prepend_scheme", "");
        if (name == "first")
            scheme = PrependScheme::first;
        else if (name == "never")
            scheme = PrependScheme::never;
        else if (name == "always")
            scheme = PrependScheme::always;
        // The replacement defaults to U+2581 and splitting at it to on.
        return std::make_unique<Metaspace>(entry.value("replacement", "\u2581"), scheme,
                                           entry.value("split", true));
    }
    throw TokenizerError("This model's tokenizer uses an unsupported pre-tokenizer: " + type + ".");
}

} // namespace haldimere::runtime::tokenizer
