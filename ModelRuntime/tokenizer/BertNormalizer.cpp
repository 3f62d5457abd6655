// The BERT normaliser, character by character over code points with ICU's character
// properties. Accent stripping decomposes the text (NFD) and drops the non-spacing marks, and
// leaves it decomposed, as BERT's own tokenizer does; lower-casing maps each code point on its
// own, with the full (one-to-many) mappings.
#include "ModelRuntime/tokenizer/BertNormalizer.h"

#include "ModelRuntime/tokenizer/Tokenizer.h"
#include "ModelRuntime/tokenizer/Utf8.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace haldimere::runtime::tokenizer {
namespace {

// Tab, newline and carriage return are tested first without an ICU lookup. Every other code point
// goes by ICU's Unicode White_Space property, so U+3000 or U+00A0 also count.
bool isWhitespace(char32_t c) {
    return c == U'\t' || c == U'\n' || c == U'\r' || u_isUWhiteSpace(static_cast<UChar32>(c));
}

// The "other" categories (control, format, unassigned, private use, surrogate); tab and the
// line ends count as white space instead.
bool isControl(char32_t c) {
    // These three are reported as not control even though their general category is control.
    // Normalize checks isControl before isWhitespace, so without this exclusion a tab would be
    // dropped instead of becoming a space.
    if (c == U'\t' || c == U'\n' || c == U'\r') return false;
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
        return true;
    default:
        return false;
    }
}

// The CJK ideograph blocks that BERT treats as words of their own.
bool isChineseCharacter(char32_t c) {
    // Each pair is an inclusive range of code points. A code point in none of them, such as any
    // ASCII character, returns false.
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
           (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Reads one optional boolean setting. A missing key or a JSON null gives `fallback`, and a boolean
// gives its value. Any other type, such as the string "true" or the number 1, throws
// TokenizerError naming the key.
bool flag(const nlohmann::json& entry, const char* key, bool fallback) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return fallback;
    if (!it->is_boolean())
        throw TokenizerError(std::string("This model's tokenizer has a normalizer setting ") + key +
                             " that is not true or false.");
    return it->get<bool>();
}

// ASCII is lower-cased directly without ICU. Any other code point goes through ICU's root-locale
// lower-casing on its own, so no language-specific rule applies and the result may be longer than
// the input.
void appendLowercase(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        return;
    }
    icu::UnicodeString one(static_cast<UChar32>(c));
    one.toLower(icu::Locale::getRoot());
    one.toUTF8String(out);
}

} // namespace

// Every setting defaults to true when absent. strip_accents defaults to the lowercase value read
// just before it, so the two reads must stay in this order.
std::unique_ptr<Normalizer> BertNormalizer::fromJson(const nlohmann::json& entry) {
    std::unique_ptr<BertNormalizer> normalizer(new BertNormalizer());
    normalizer->cleanText_ = flag(entry, "clean_text", true);
    normalizer->handleChineseCharacters_ = flag(entry, "handle_chinese_chars", true);
    normalizer->lowercase_ = flag(entry, "lowercase", true);
    normalizer->stripAccents_ = flag(entry, "strip_accents", normalizer->lowercase_);
    return normalizer;
}

// Builds the result in a separate string and assigns it to `text` only at the end. A
// TokenizerError thrown from the NFD step therefore leaves `text` as it was.
void BertNormalizer::normalize(std::string& text) const {
    std::string out;
    // A CJK character gains two spaces, so the output can outgrow the input. The extra eighth is
    // only a guess: 64 input bytes reserve 72.
    out.reserve(text.size() + text.size() / 8);
    for (size_t pos = 0; pos < text.size();) {
        const char32_t c = nextCodePoint(text, pos);
        if (cleanText_) {
            // With clean_text, U+0000, U+FFFD and control-like characters are dropped. Each
            // white-space character becomes one ASCII space, so a run of three tabs gives three
            // spaces.
            if (c == 0 || c == 0xFFFD || isControl(c)) continue;
            if (isWhitespace(c)) {
                out += ' ';
                continue;
            }
        }
        // This applies even when clean_text is off. For example, "a中b" becomes "a 中 b".
        if (handleChineseCharacters_ && isChineseCharacter(c)) {
            out += ' ';
            appendUtf8(out, c);
            out += ' ';
            continue;
        }
        appendUtf8(out, c);
    }

    // All-ASCII text has nothing to decompose or strip, so the NFD pass is skipped for it.
    bool ascii = true;
    for (const char c : out)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (stripAccents_ && !ascii) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        if (U_FAILURE(status)) throw TokenizerError("Unicode normalization is not available.");
        // NFD splits precomposed letters into a base and combining marks, for example U+00E9 into
        // 'e' and U+0301. The loop below then drops the mark, and the text stays decomposed.
        const icu::UnicodeString decomposed =
            nfd->normalize(icu::UnicodeString::fromUTF8(out), status);
        if (U_FAILURE(status)) throw TokenizerError("Unicode normalization failed.");
        std::string kept;
        decomposed.toUTF8String(kept);
        out.clear();
        for (size_t pos = 0; pos < kept.size();) {
            const char32_t c = nextCodePoint(kept, pos);
            if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) appendUtf8(out, c);
        }
    }
    // Lower-casing runs after accent stripping, one code point at a time through appendLowercase.
    if (lowercase_) {
        std::string lowered;
        lowered.reserve(out.size());
        for (size_t pos = 0; pos < out.size();)
            appendLowercase(lowered, nextCodePoint(out, pos));
        out = std::move(lowered);
    }
    text = std::move(out);
}

} // namespace haldimere::runtime::tokenizer
