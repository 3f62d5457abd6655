// Tests of the Unicode helpers (grapheme clusters, White_Space, trimming, case, NFC and UTF-8)
// and of word and line splitting.
#include "HaldimereCore/text/UnicodeText.h"
#include "HaldimereCore/text/WordSplitting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace UnicodeText = haldimere::UnicodeText;
namespace WordSplitting = haldimere::WordSplitting;

// Each case gives the byte offsets where characters start, ending with the text's length, so an
// empty text has the single boundary 0.
TEST(UnicodeText, GraphemeBoundariesAreByteOffsetsOfCharacters) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::size_t> boundaries;
    } cases[] = {
        {"empty", "", {0}},
        {"ASCII", "ab", {0, 1, 2}},
        {"CR LF is one character", "a\r\nb", {0, 1, 3, 4}},
        {"LF CR is two", "\n\r", {0, 1, 2}},
        {"combining accent joins its letter", "e\xCC\x81x", {0, 3, 4}},
        {"emoji joined by zero-width joiners",
         "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7!",
         {0, 18, 19}},
        {"flag of two regional indicators", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", {0, 8}},
        {"Hangul syllable from jamo", "\xE1\x84\x80\xE1\x85\xA1", {0, 6}},
        {"a stray continuation byte stands alone",
         "a\x80"
         "b",
         {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnicodeText::graphemeBoundaries(c.text), c.boundaries) << c.what;
        // The count is one less than the boundary list; "a\r\nb" has boundaries 0, 1, 3, 4 and so
        // three characters, the CR LF pair spanning bytes 1 to 3.
        EXPECT_EQ(UnicodeText::graphemeCount(c.text), c.boundaries.size() - 1) << c.what;
    }
}

TEST(UnicodeText, WhiteSpaceIsTheUnicodeProperty) {
    struct Case {
        char32_t codePoint;
        bool white;
    } cases[] = {
        {U' ', true},    {U'\t', true},   {U'\n', true},  {U'\r', true},  {0x0B, true},
        {0x0C, true},    {0x85, true},    {0xA0, true},   {0x1680, true}, {0x2003, true},
        {0x2028, true},  {0x2029, true},  {0x202F, true}, {0x3000, true}, {U'a', false},
        {0x200B, false}, {0xFEFF, false}, {0x00, false},  {U'.', false},  {0x180E, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnicodeText::isWhiteSpace(c.codePoint), c.white)
            << std::hex << static_cast<unsigned>(c.codePoint);
    }
    // isWhiteSpaceCharacter judges one whole character given as UTF-8, so the CR LF pair counts as
    // one white-space character, and the empty string is false.
    EXPECT_TRUE(UnicodeText::isWhiteSpaceCharacter("\r\n"));
    EXPECT_TRUE(UnicodeText::isWhiteSpaceCharacter("\xE3\x80\x80"));
    EXPECT_FALSE(UnicodeText::isWhiteSpaceCharacter("x"));
    EXPECT_FALSE(UnicodeText::isWhiteSpaceCharacter(""));
}

// trimmed strips White_Space of any byte length at each end and keeps runs inside, so all-white
// text trims to empty.
TEST(UnicodeText, TrimmingRemovesWhiteSpaceAndLineBreaksAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"  a b \n", "a b"},
        {"\r\n\t\xC2\xA0x\xE3\x80\x80", "x"},
        {" \n ", ""},
        {"", ""},
        {"inner  space", "inner  space"},
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"}, // a byte-order mark is not white space
    };
    for (const auto& c : cases)
        EXPECT_EQ(UnicodeText::trimmed(c.text), c.trimmed) << c.text;
}

TEST(UnicodeText, CaseAndCanonicalForms) {
    EXPECT_EQ(UnicodeText::lowercased("\xC3\x80"
                                      "BC \xCE\xA3"),
              "\xC3\xA0"
              "bc \xCF\x83");
    // nfc composes a letter and its following combining accent into one code point, and leaves
    // already composed text unchanged.
    EXPECT_EQ(UnicodeText::nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(UnicodeText::nfc("\xC3\xA9"), "\xC3\xA9");
    // Sorting compares NFC code points: upper case before lower, "z" before "é" in either
    // form, and the two forms of "é" as equals that keep their order.
    std::vector<std::string> names = {"\xC3\xA9", "z", "e\xCC\x81", "a", "B"};
    // Both forms of the accented letter tie after NFC, and the expected order keeps them as in the
    // input, so the sort must be stable.
    UnicodeText::sortCanonically(names);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "z", "\xC3\xA9", "e\xCC\x81"}));
}

TEST(UnicodeText, Utf8ValidityAndLatin1) {
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"ASCII", "abc", true},
        {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"truncated", "\xE2\x82", false},
        {"lone continuation", "\x80", false},
        {"Latin-1 e acute", "caf\xE9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UnicodeText::isValidUTF8(c.bytes), c.valid) << c.what;
    // latin1ToUTF8 takes each byte as its own code point, so bytes of 0x80 and above become two
    // bytes, e.g. 0xE9 to C3 A9, while ASCII stays one byte.
    EXPECT_EQ(UnicodeText::latin1ToUTF8("caf\xE9 \xFF"), "caf\xC3\xA9 \xC3\xBF");
}

TEST(WordSplitting, WordsLinesAndTrimming) {
    // With lettersAndNumbers, hyphen, apostrophe, quotes and the decimal point all split words, so
    // "12.5" yields "12" and "5".
    EXPECT_EQ(WordSplitting::words("Late-fee's \"grace\" 12.5 caf\u00e9",
                                   WordSplitting::WordCharacters::lettersAndNumbers),
              (std::vector<std::string>{"Late", "fee", "s", "grace", "12", "5", "caf\u00e9"}));
    // With letters only, digits end a word and are dropped, so "rent2024" gives "rent", while
    // combining accents stay inside their word.
    EXPECT_EQ(
        WordSplitting::words("rent2024 e\u0301te\u0301", WordSplitting::WordCharacters::letters),
        (std::vector<std::string>{"rent", "e\u0301te\u0301"}));
    // lines breaks at CR and at LF separately, so the CR LF after "b" leaves an empty line; NEL
    // and vertical tab break lines too.
    EXPECT_EQ(WordSplitting::lines("a\nb\r\nc\u0085d\u000be"),
              (std::vector<std::string>{"a", "b", "", "c", "d", "e"}));
    EXPECT_EQ(WordSplitting::trimSpacesAndTabs("\t\u00a0 inner  text \u3000\t"), "inner  text");
    // Line feeds are kept: only spaces and tabs are trimmed here.
    EXPECT_EQ(WordSplitting::trimSpacesAndTabs("\nkept\n"), "\nkept\n");
}
