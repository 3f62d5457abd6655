// A small RTF reader: walks groups and control words, keeps the text of the body and leaves out
// destinations that hold no document text (font and colour tables, pictures, headers, …).
// Bytes written as \'hh or as raw 8-bit text are decoded with ICU in the document's code page.
#include "HaldimereCore/documents/RtfReader.h"

#include "HaldimereCore/text/UnicodeText.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace haldimere::RtfReader {
namespace {

// Each new group starts as a copy of its parent's state, so a skipped destination also covers its
// nested groups, and closing the group restores the outer state.
struct GroupState {
    bool skip = false;      // inside a destination whose text is not document text
    int fallbackLength = 1; // \ucN: characters that follow each \uN as its fallback
};

// Destinations that never hold document text.
constexpr std::array<std::string_view, 38> skippedDestinations{"fonttbl",
                                                               "colortbl",
                                                               "stylesheet",
                                                               "info",
                                                               "pict",
                                                               "header",
                                                               "headerl",
                                                               "headerr",
                                                               "headerf",
                                                               "footer",
                                                               "footerl",
                                                               "footerr",
                                                               "footerf",
                                                               "footnote",
                                                               "object",
                                                               "objdata",
                                                               "fldinst",
                                                               "themedata",
                                                               "colorschememapping",
                                                               "datastore",
                                                               "latentstyles",
                                                               "listtable",
                                                               "listoverridetable",
                                                               "rsidtbl",
                                                               "generator",
                                                               "xmlnstbl",
                                                               "filetbl",
                                                               "revtbl",
                                                               "pgdsctbl",
                                                               "bkmkstart",
                                                               "bkmkend",
                                                               "private",
                                                               "nonshppict",
                                                               "xe",
                                                               "tc",
                                                               "annotation",
                                                               "atnid",
                                                               "atnauthor"};

// Control words that end a paragraph: a table row is one too, as each cell is in Word files.
constexpr std::array<std::string_view, 4> paragraphEnds{"par", "sect", "page", "row"};

// Control words that stand for a character.
struct Symbol {
    std::string_view word;
    char32_t codePoint;
};
// \cell becomes a tab, so the cells of a table row come out tab-separated and the row itself ends
// the paragraph.
constexpr std::array<Symbol, 14> symbols{{{"line", '\n'},
                                          {"tab", '\t'},
                                          {"cell", '\t'},
                                          {"emdash", 0x2014},
                                          {"endash", 0x2013},
                                          {"bullet", 0x2022},
                                          {"lquote", 0x2018},
                                          {"rquote", 0x2019},
                                          {"ldblquote", 0x201C},
                                          {"rdblquote", 0x201D},
                                          {"emspace", 0x2003},
                                          {"enspace", 0x2002},
                                          {"qmspace", 0x2005},
                                          {"zwj", 0x200D}}};

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// The code pages RTF documents use, each a plain mapping of bytes to text, with the name ICU
// knows it by. Any other number is refused rather than handed to ICU: some converters it would
// find under a guessed name are stateful encodings that can loop forever on hostile bytes.
struct CodePage {
    long number;
    const char* converter;
};
// Searched linearly by number; 65001 is taken as UTF-8.
constexpr std::array<CodePage, 35> codePages{{
    {437, "ibm-437"},         {737, "ibm-737"},          {775, "ibm-775"},
    {850, "ibm-850"},         {852, "ibm-852"},          {855, "ibm-855"},
    {857, "ibm-857"},         {860, "ibm-860"},          {861, "ibm-861"},
    {862, "ibm-862"},         {863, "ibm-863"},          {864, "ibm-864"},
    {865, "ibm-865"},         {866, "ibm-866"},          {869, "ibm-869"},
    {874, "windows-874"},     {932, "windows-932"},      {936, "windows-936"},
    {949, "windows-949"},     {950, "windows-950"},      {1250, "windows-1250"},
    {1251, "windows-1251"},   {1252, "windows-1252"},    {1253, "windows-1253"},
    {1254, "windows-1254"},   {1255, "windows-1255"},    {1256, "windows-1256"},
    {1257, "windows-1257"},   {1258, "windows-1258"},    {10000, "macintosh"},
    {10006, "x-mac-greek"},   {10007, "x-mac-cyrillic"}, {10029, "x-mac-centraleurroman"},
    {10081, "x-mac-turkish"}, {65001, "UTF-8"},
}};

// A number not in the table throws, so for example \ansicpg1200 makes the whole document
// unreadable rather than being decoded.
Converter openCodePage(long number) {
    const auto known = std::find_if(codePages.begin(), codePages.end(),
                                    [&](const CodePage& page) { return page.number == number; });
    if (known == codePages.end()) throw Error("unsupported code page " + std::to_string(number));
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(known->converter, &status));
    if (U_FAILURE(status) || !converter)
        throw Error("code page " + std::to_string(number) + " is unavailable");
    return converter;
}

class Reader {
  public:
    // Text is decoded as code page 1252 until \ansicpg, \mac, \pc or \pca says otherwise. The
    // group stack starts empty; state() needs an open group, which plainText guarantees by
    // requiring the input to begin with "{\rtf".
    explicit Reader(std::string_view bytes) : in_(bytes), converter_(openCodePage(1252)) {}

    // Plain bytes are collected in pending_ and decoded only in flush. Every other write to out_
    // flushes first, so output keeps the source order.
    std::string run() {
        while (pos_ < in_.size()) {
            const char c = in_[pos_];
            if (c == '{') {
                ++pos_;
                openGroup();
            } else if (c == '}') {
                ++pos_;
                // Anything after the outermost group's closing brace is ignored. For "{\rtf1
                // {a}}x" the inner brace pops back to depth 1, the outer one returns false and "x"
                // is never read.
                if (!closeGroup()) break; // the document's outermost group has ended
            } else if (c == '\\') {
                ++pos_;
                controlSequence();
            } else if (c == '\r' || c == '\n') {
                ++pos_; // line breaks in RTF source are not text
            } else {
                ++pos_;
                if (consumeFallback()) continue;
                if (!state().skip) pending_.push_back(c);
            }
        }
        // Decodes any bytes still pending, and writes a high surrogate still waiting for its low
        // half as U+FFFD.
        flush();
        // The last paragraph's end separates it from nothing.
        if (out_.ends_with("\n\n")) out_.resize(out_.size() - 2);
        return std::move(out_);
    }

  private:
    GroupState& state() { return stack_.back(); }

    void openGroup() {
        flush();
        fallbackLeft_ = 0;
        // The size is checked before the push, so the stack holds at most maximumDepth + 1 states.
        // Hostile nesting is refused instead of growing the stack without bound.
        if (static_cast<int>(stack_.size()) > maximumDepth) throw Error("groups nested too deeply");
        stack_.push_back(stack_.empty() ? GroupState{} : stack_.back());
    }

    bool closeGroup() {
        flush();
        fallbackLeft_ = 0;
        // The root state is never popped, so state() stays valid once the first group is open.
        if (stack_.size() <= 1) return false;
        stack_.pop_back();
        return true;
    }

    // After \uN the next \ucN characters are the fallback for readers without Unicode.
    bool consumeFallback() {
        // Each call spends one fallback character. Any group boundary resets the count, so a
        // fallback never runs past its group.
        if (fallbackLeft_ == 0) return false;
        --fallbackLeft_;
        return true;
    }

    void controlSequence() {
        // A backslash at the very end of the input is ignored.
        if (pos_ >= in_.size()) return;
        const char c = in_[pos_];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            controlWord();
            return;
        }
        ++pos_;
        // Up to two hex digits are read; a non-hex character stops the loop without being
        // consumed. \'e9 queues the byte 0xE9 for decoding in the current code page, and \'4
        // followed by a non-hex character queues 0x04.
        if (c == '\'') {
            int value = 0;
            for (int k = 0; k < 2 && pos_ < in_.size(); ++k, ++pos_) {
                const char h = in_[pos_];
                const int digit = (h >= '0' && h <= '9')   ? h - '0'
                                  : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                  : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                           : -1;
                if (digit < 0) break;
                value = value * 16 + digit;
            }
            if (consumeFallback()) return;
            if (!state().skip) pending_.push_back(static_cast<char>(value));
            return;
        }
        // \* marks the current group as a destination to ignore. It is checked before the fallback
        // count, so it is never taken as a fallback character.
        if (c == '*') {
            state().skip = true;
            return;
        }
        if (consumeFallback()) return;
        switch (c) {
        case '\\':
        case '{':
        case '}':
            // An escaped brace or backslash is literal text, not structure.
            emitText(std::string(1, c));
            break;
        case '~':
            // \~ is a non-breaking space and \_ a non-breaking hyphen.
            emit(0x00A0);
            break;
        case '_':
            emit(0x2011);
            break;
        case '\n':
        case '\r':
            endParagraph(); // a backslash before a line break is a paragraph end
            break;
        default:
            break; // optional hyphens, index marks and the rest add nothing
        }
    }

    void controlWord() {
        const std::size_t start = pos_;
        // A control word is at most 32 letters; any further letters are read afterwards as raw
        // text.
        while (pos_ < in_.size() && pos_ - start < 32 &&
               ((in_[pos_] >= 'a' && in_[pos_] <= 'z') || (in_[pos_] >= 'A' && in_[pos_] <= 'Z'))) {
            ++pos_;
        }
        const std::string_view word = in_.substr(start, pos_ - start);
        bool hasParameter = false;
        bool negative = false;
        long parameter = 0;
        if (pos_ < in_.size() && in_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        const std::size_t digits = pos_;
        // The parameter takes an optional '-' and at most 10 digits, so the loop cannot run on
        // without end.
        while (pos_ < in_.size() && pos_ - digits < 10 && in_[pos_] >= '0' && in_[pos_] <= '9') {
            parameter = parameter * 10 + (in_[pos_] - '0');
            ++pos_;
        }
        hasParameter = pos_ > digits;
        if (negative) parameter = -parameter;
        if (pos_ < in_.size() && in_[pos_] == ' ')
            ++pos_; // the delimiting space belongs to the word

        // Handled before the fallback count: the parameter's bytes are skipped, a negative length
        // counts as zero, and the skip stops at the end of the input.
        if (word == "bin") {
            // Binary data: its bytes are not RTF and must be stepped over whole.
            const auto length = static_cast<std::size_t>(std::max<long>(parameter, 0));
            pos_ += std::min(length, in_.size() - pos_);
            return;
        }
        if (word == "uc") {
            // The fallback length is clamped to 0..16 and kept in the group state, so it ends with
            // its group.
            state().fallbackLength = static_cast<int>(std::clamp<long>(parameter, 0, 16));
            return;
        }
        if (word == "u" && hasParameter) {
            if (consumeFallback()) return;
            unicodeCharacter(parameter);
            return;
        }
        // Any other control word also counts as one fallback character.
        if (consumeFallback()) return;
        if (word == "ansicpg" && hasParameter) {
            setCodePage(parameter);
        } else if (word == "mac") {
            setCodePage(10000);
        } else if (word == "pc") {
            setCodePage(437);
        } else if (word == "pca") {
            setCodePage(850);
        } else if (std::find(skippedDestinations.begin(), skippedDestinations.end(), word) !=
                   skippedDestinations.end()) {
            state().skip = true;
        } else if (std::find(paragraphEnds.begin(), paragraphEnds.end(), word) !=
                   paragraphEnds.end()) {
            endParagraph();
        } else {
            // Control words that match nothing here, such as formatting words, add nothing.
            for (const Symbol& symbol : symbols) {
                if (symbol.word == word) {
                    emit(symbol.codePoint);
                    break;
                }
            }
        }
    }

    void unicodeCharacter(long parameter) {
        const long unit = parameter < 0 ? parameter + 65536 : parameter;
        fallbackLeft_ = state().fallbackLength;
        if (state().skip || unit < 0 || unit > 0xFFFF) return;
        const auto codeUnit = static_cast<char32_t>(unit);
        // The flush ends any pending text before the high half is stored, so only a low half
        // arriving straight after it can pair with it.
        if (codeUnit >= 0xD800 && codeUnit <= 0xDBFF) {
            flush();
            highSurrogate_ = codeUnit; // wait for the low half
            return;
        }
        if (codeUnit >= 0xDC00 && codeUnit <= 0xDFFF && highSurrogate_ != 0 && pending_.empty()) {
            const char32_t combined =
                0x10000 + ((highSurrogate_ - 0xD800) << 10) + (codeUnit - 0xDC00);
            highSurrogate_ = 0;
            UnicodeText::appendUTF8(out_, combined);
            return;
        }
        emit(codeUnit);
    }

    void setCodePage(long codePage) {
        // Flushing first makes bytes read before the switch decode with the old code page. An
        // unsupported number throws from openCodePage.
        flush();
        converter_ = openCodePage(codePage);
    }

    void emit(char32_t codePoint) {
        if (state().skip) return;
        flush();
        UnicodeText::appendUTF8(out_, codePoint);
    }

    // Paragraphs are separated by a blank line, as the section packing expects.
    void endParagraph() { emitText("\n\n"); }

    void emitText(const std::string& text) {
        if (state().skip) return;
        flush();
        out_ += text;
    }

    // Decodes the collected code-page bytes; multi-byte code pages need them together.
    void flush() {
        // Any write or group boundary that arrives before the low half ends a waiting high
        // surrogate.
        if (highSurrogate_ != 0) {
            UnicodeText::appendUTF8(out_, 0xFFFD);
            highSurrogate_ = 0;
        }
        if (pending_.empty()) return;
        UErrorCode status = U_ZERO_ERROR;
        // Resetting the converter keeps state from an earlier run out of this one. The whole run
        // is decoded at once, so a multi-byte character whose bytes came from consecutive \'hh
        // escapes is decoded whole.
        ucnv_reset(converter_.get());
        icu::UnicodeString decoded(pending_.data(), static_cast<int32_t>(pending_.size()),
                                   converter_.get(), status);
        pending_.clear();
        if (U_FAILURE(status)) throw Error("undecodable text");
        decoded.toUTF8String(out_);
    }

    // A view of the caller's bytes, which must outlive the Reader.
    std::string_view in_;
    std::size_t pos_ = 0;
    std::vector<GroupState> stack_;
    std::string pending_;
    std::string out_;
    Converter converter_;
    int fallbackLeft_ = 0;
    // A high surrogate waiting for its low half; 0 means none.
    char32_t highSurrogate_ = 0;
};

} // namespace

std::string plainText(std::string_view bytes) {
    std::size_t start = 0;
    while (start < bytes.size() && (bytes[start] == ' ' || bytes[start] == '\r' ||
                                    bytes[start] == '\n' || bytes[start] == '\t')) {
        ++start;
    }
    // Leading spaces, tabs and line breaks are skipped, and the rest must begin with "{\rtf". That
    // also makes '{' the first byte the Reader sees, so its first group is open before any state()
    // call.
    if (bytes.substr(start, 5) != "{\\rtf") throw Error("not an RTF document");
    return Reader(bytes.substr(start)).run();
}

} // namespace haldimere::RtfReader
