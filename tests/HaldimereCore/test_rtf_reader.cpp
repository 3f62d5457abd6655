// Tests of the RTF reader: text, paragraph and line ends, code pages, Unicode escapes with their
// fallbacks, skipped destinations, and refusal of what is not RTF or nests too deeply.
#include "HaldimereCore/documents/RtfReader.h"

#include <gtest/gtest.h>

#include <string>

namespace RtfReader = haldimere::RtfReader;

// Paragraph ends (\par, \sect, \page, \row) each add "\n\n", and \line adds one "\n". So
// "A\par\par B" gives "A", four newlines, then "B". Ends after the last text are dropped, as
// "E\par" shows. One space after a control word is its delimiter and is not text. Raw CR and LF in
// the source are ignored.
TEST(RtfReader, ReadsTheBodyText) {
    // Bytes written as \'hh decode through the current code page, which is windows-1252 unless the
    // document names one. Expected texts are UTF-8.
    struct Case {
        const char* what;
        std::string rtf;
        std::string text;
    } cases[] = {
        {"paragraphs and lines", R"({\rtf1\ansi Hello\par World\line again})",
         "Hello\n\nWorld\nagain"},
        {"paragraph ends are blank lines, an empty paragraph stays one",
         R"({\rtf1 A\par\par B\sect C\page D\row E\par})", "A\n\n\n\nB\n\nC\n\nD\n\nE"},
        {"delimiting space belongs to the word", R"({\rtf1 \b bold\b0  two spaces})",
         "bold two spaces"},
        {"source line breaks are not text", "{\\rtf1 one\r\ntwo\n three}", "onetwo three"},
        {"escaped characters", R"({\rtf1 a\\b \{c\} d\~e\tab f})",
         "a\\b {c} d\xC2\xA0"
         "e\tf"},
        {"backslash before a line break ends a paragraph", "{\\rtf1 a\\\nb}", "a\n\nb"},
        {"tables, fonts, colours, styles and info are skipped",
         R"({\rtf1{\fonttbl{\f0 Times;}}{\colortbl;\red1\green2\blue3;}{\stylesheet{\s1 Heading;}}{\info{\title T}}Body})",
         "Body"},
        {"pictures, headers and footers are skipped",
         R"({\rtf1{\header Page head}{\footer Page foot}{\pict\pngblip 89504e47}Text})", "Text"},
        {"ignorable destinations are skipped",
         R"({\rtf1 a{\*\generator Writer 1.0;}b{\*\unknown x}c})", "abc"},
        {"field instructions skipped, results kept",
         R"({\rtf1{\field{\*\fldinst HYPERLINK "http://x"}{\fldrslt link text}}})", "link text"},
        {"binary data is stepped over", "{\\rtf1 a\\bin4 }{x\\b}", "ab"},
        {"windows-1252 by default", R"({\rtf1 caf\'e9 \'93q\'94})",
         "caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D"},
        {"the document's code page", R"({\rtf1\ansi\ansicpg1251 \'cf\'f0\'e8})",
         "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"a double-byte code page", R"({\rtf1\ansi\ansicpg932 \'82\'a0})", "\xE3\x81\x82"},
        {"unicode with its fallback skipped", R"({\rtf1 \u8364?5})",
         "\xE2\x82\xAC"
         "5"},
        {"a code-page byte is one fallback character", R"({\rtf1 \u233\'e9x})", "\xC3\xA9x"},
        {"longer fallbacks with \\uc", R"({\rtf1\uc2 \u8364 EUx})",
         "\xE2\x82\xAC"
         "x"},
        {"no fallback with \\uc0", R"({\rtf1\uc0 \u8364 x})",
         "\xE2\x82\xAC"
         "x"},
        {"\\uc is scoped to its group", R"({\rtf1{\uc2\u233 ab}\u233 cd})",
         "\xC3\xA9\xC3\xA9"
         "d"},
        {"negative values and surrogate pairs", R"({\rtf1 \u-10179?\u-8704?!})",
         "\xF0\x9F\x98\x80!"},
        {"a lone high surrogate becomes a replacement", R"({\rtf1 \u-10179?x})", "\xEF\xBF\xBDx"},
        {"symbol words", R"({\rtf1 \ldblquote a\rdblquote\emdash b\bullet})",
         "\xE2\x80\x9C"
         "a\xE2\x80\x9D\xE2\x80\x94"
         "b\xE2\x80\xA2"},
        {"an unclosed document keeps its text", R"({\rtf1 Hello {\b world)", "Hello world"},
        {"text after the outermost group is ignored", R"({\rtf1 in}out)", "in"},
        {"leading white space before the header", " \r\n{\\rtf1 ok}", "ok"},
    };
    // c.what names the failing case.
    for (const auto& c : cases) {
        EXPECT_EQ(RtfReader::plainText(c.rtf), c.text) << c.what;
    }
}

// Each refusal throws RtfReader::Error. The cases are: input without the {\rtf header, empty
// input, groups deeper than maximumDepth, and a code page the reader does not take.
TEST(RtfReader, RefusesWhatItCannotRead) {
    // Opens maximumDepth + 10 groups and never closes them, so the limit is crossed while reading
    // and not only at the end of input.
    const std::string nested = [] {
        std::string rtf = "{\\rtf1 ";
        for (int i = 0; i < RtfReader::maximumDepth + 10; ++i)
            rtf += "{";
        return rtf + "deep";
    }();
    struct Case {
        const char* what;
        std::string rtf;
    } cases[] = {
        {"no header", "Hello"},
        {"empty", ""},
        {"groups nested too deeply", nested},
        {"a code page nobody knows", R"({\rtf1\ansicpg99999 x})"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(RtfReader::plainText(c.rtf), RtfReader::Error) << c.what;
    }
    // Nesting within the bound is fine.
    std::string fine = "{\\rtf1 ";
    // One hundred unclosed groups must still read, with the text kept as an unclosed document
    // keeps it.
    for (int i = 0; i < 100; ++i)
        fine += "{";
    EXPECT_EQ(RtfReader::plainText(fine + "ok"), "ok");
}

TEST(RtfReader, TakesOnlyTheByteToTextCodePages) {
    // Each accepted page decodes plain ASCII as itself; a few decode a byte of their own.
    const long accepted[] = {437,  737,  775,   850,   852,   855,   857,   860,  861,
                             862,  863,  864,   865,   866,   869,   874,   932,  936,
                             949,  950,  1250,  1251,  1252,  1253,  1254,  1255, 1256,
                             1257, 1258, 10000, 10006, 10007, 10029, 10081, 65001};
    for (long page : accepted) {
        const std::string rtf = "{\\rtf1\\ansi\\ansicpg" + std::to_string(page) + " A\\'42}";
        // \'42 is the byte for "B", so each accepted page must turn "A\'42" into "AB".
        EXPECT_EQ(RtfReader::plainText(rtf), "AB") << page;
    }
    struct Case {
        std::string rtf;
        std::string text;
    } decoded[] = {
        {R"({\rtf1\ansicpg1250 \'9a})", "\xC5\xA1"},
        {R"({\rtf1\ansicpg437 \'82})", "\xC3\xA9"},
        {R"({\rtf1\pca \'82})", "\xC3\xA9"},
        {R"({\rtf1\mac \'8e})", "\xC3\xA9"},
        {R"({\rtf1\ansicpg65001 \'c3\'a9})", "\xC3\xA9"},
    };
    // \pca and \mac choose a code page by keyword instead of \ansicpg. \'82 under \pca decodes the
    // same as under page 437.
    for (const auto& c : decoded) {
        EXPECT_EQ(RtfReader::plainText(c.rtf), c.text) << c.rtf;
    }
    // Stateful, wide or foreign encodings are refused, whatever ICU would open under the number.
    for (long page : {1215L, 1047L, 1200L, 1201L, 12000L, 65000L, 50220L, 0L, 1L, -1252L}) {
        // The refused numbers include zero, one and a negative value, which must throw rather than
        // fall back to the default page.
        const std::string rtf = "{\\rtf1\\ansi\\ansicpg" + std::to_string(page) + " \\'80\\'2b}";
        EXPECT_THROW(RtfReader::plainText(rtf), RtfReader::Error) << page;
    }
    // ICU opens BOCU-1 for 1215, and its conversion of these bytes never ends.
    std::string endless = "{\\rtf1\\ansicpg1215 ";
    for (const char* byte : {"fc", "f3", "f5", "c1", "53", "af", "75", "f2", "e8", "f6", "f4", "cc",
                             "f3", "f6", "9b", "bd", "6b", "84", "62"})
        endless += std::string("\\'") + byte;
    // This input must end with an error, not hang the test.
    EXPECT_THROW(RtfReader::plainText(endless + "}"), RtfReader::Error);
}

// For every prefix of a document that uses a double-byte page, a Unicode escape, an ignorable
// destination, \bin and \par, plainText must either return text or throw RtfReader::Error.
TEST(RtfReader, EveryTruncationEndsAsTextOrTheReadersError) {
    const std::string rtf =
        R"({\rtf1\ansi\ansicpg932{\fonttbl{\f0 M;}}\uc1 a\'82\'a0\u8364?{\*\x y}\bin3 abc\par z})";
    // Prefixes shorter than these five bytes cannot carry the header and must throw.
    const std::size_t header = 5; // "{\rtf"
    // A cut inside the code page's number leaves a number no document uses.
    const std::size_t pageDigits = rtf.find("932");
    // length runs up to and including rtf.size(), so the whole document is read as well.
    for (std::size_t length = 0; length <= rtf.size(); ++length) {
        const std::string cut = rtf.substr(0, length);
        // pageDigits indexes the '9'. Cuts one or two bytes past it leave page "9" or "93" and
        // must throw. A cut exactly at pageDigits leaves \ansicpg with no number and must read.
        if (length < header || (length > pageDigits && length < pageDigits + 3)) {
            EXPECT_THROW(RtfReader::plainText(cut), RtfReader::Error) << cut;
        } else {
            EXPECT_NO_THROW(RtfReader::plainText(cut)) << cut;
        }
    }
    EXPECT_EQ(RtfReader::plainText(rtf), "a\xE3\x81\x82\xE2\x82\xAC\n\nz");
}
