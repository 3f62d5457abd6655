// Tests of the chunker: window sizes, where cuts fall, overlap and character offsets.
#include "HaldimereCore/store/Chunker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using haldimere::Chunk;
using haldimere::PageText;
namespace Chunker = haldimere::Chunker;

namespace {

std::vector<Chunk> chunksOf(const std::string& text, int page = 1) {
    return Chunker::chunks({PageText{page, text}}, Chunker::size, Chunker::overlap);
}

struct Window {
    int start;
    int end;
};

std::vector<Window> windows(const std::vector<Chunk>& chunks) {
    std::vector<Window> out;
    for (const auto& chunk : chunks)
        out.push_back({chunk.charStart, chunk.charEnd});
    return out;
}

bool operator==(const Window& a, const Window& b) {
    return a.start == b.start && a.end == b.end;
}

void PrintTo(const Window& w, std::ostream* os) {
    *os << "[" << w.start << ", " << w.end << ")";
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

TEST(Chunker, WindowsFollowTheCutRules) {
    // "word " repeated: white space every fifth character, no sentence ends, no blank lines.
    const std::string words1201 = repeated("word ", 240) + "x"; // 1201 characters
    struct Case {
        const char* what;
        std::string text;
        std::vector<Window> expected;
    } cases[] = {
        {"short page: one window, no cut search", std::string(500, 'a'), {{0, 500}}},
        {"exactly the size: one window", std::string(1200, 'a'), {{0, 1200}}},
        // Cut after the last white space at or before 1200 (position 1200 ends "word "), the
        // next window starts 200 before the cut and runs to the end.
        {"one character over: cut by the search", words1201, {{0, 1200}, {1000, 1201}}},
        {"no white space at all: hard cuts",
         std::string(3000, 'x'),
         {{0, 1200}, {1000, 2200}, {2000, 3000}}},
        {"empty page: no chunk", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows(chunksOf(c.text)), c.expected) << c.what;
    }
}

TEST(Chunker, BlankLineBeatsSentenceEndBeatsWhiteSpace) {
    // Each text is 2000 characters; the first window is [0, 1200) with floor 800.
    const std::string filler(2000, 'x');
    const auto place = [&](std::string text, int at, const std::string& piece) {
        text.replace(static_cast<std::size_t>(at), piece.size(), piece);
        return text;
    };
    struct Case {
        const char* what;
        std::string text;
        int firstEnd;
    } cases[] = {
        {"blank line in the last third wins over a later sentence end",
         place(place(filler, 900, "\n\n"), 1100, ". "), 902},
        {"sentence end wins over later white space", place(place(filler, 950, ". "), 1150, " "),
         952},
        {"white space when nothing better", place(filler, 1000, " "), 1001},
        {"sentence end followed by a quote is no sentence end: falls to white space",
         place(place(filler, 1100, ".\" "), 900, " "), 1103},
        {"a blank line before the floor does not count", place(filler, 700, "\n\n"), 1200},
        {"cut search reaches down to floor + 2", place(filler, 800, "\n\n"), 802},
        // CR LF is one character, so the two line ends shift later offsets down by two.
        {"CRLF line ends are not blank lines", place(place(filler, 900, "\r\n\r\n"), 1000, "! "),
         1000},
    };
    for (const auto& c : cases) {
        const auto chunks = chunksOf(c.text);
        ASSERT_GE(chunks.size(), 2u) << c.what;
        EXPECT_EQ(chunks[0].charStart, 0) << c.what;
        EXPECT_EQ(chunks[0].charEnd, c.firstEnd) << c.what;
        EXPECT_EQ(chunks[1].charStart, c.firstEnd - Chunker::overlap) << c.what;
    }
}

TEST(Chunker, TextIsTheTrimmedWindowAndOffsetsCountGraphemes) {
    // A family emoji is several code points joined: one character.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string accented = "e\xCC\x81"; // e with a combining acute accent: one character
    const auto chunks = chunksOf(family + " " + accented + "  \n");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], (Chunk{1, 0, 6, family + " " + accented}));

    const auto padded = chunksOf("  \n Hello. \n ", 7);
    ASSERT_EQ(padded.size(), 1u);
    EXPECT_EQ(padded[0], (Chunk{7, 0, 13, "Hello."}));
}

TEST(Chunker, WhiteSpaceWindowsEmitNothingButAdvance) {
    // 1500 spaces then text: the first window is all white space and is not emitted.
    std::string text(1500, ' ');
    text += "tail";
    const auto chunks = chunksOf(text);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].charStart, 1000); // the blank window was cut at 1200
    EXPECT_EQ(chunks[0].charEnd, 1504);
    EXPECT_EQ(chunks[0].text, "tail");
}

TEST(Chunker, PagesNeverMerge) {
    std::vector<PageText> pages;
    for (int page = 1; page <= 3; ++page)
        pages.push_back({page, std::string(100, char('a' + page))});
    pages.push_back({9, "   "});
    const auto chunks = Chunker::chunks(pages, Chunker::size, Chunker::overlap);
    ASSERT_EQ(chunks.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(chunks[i], (Chunk{i + 1, 0, 100, std::string(100, char('a' + i + 1))}));
    }
}

TEST(Chunker, ConsecutiveChunksOverlapAndCoverTheText) {
    // Prose-like text with sentence ends and paragraphs: every window but the last is between
    // 802 and 1200 characters and the next starts 200 characters before its end.
    std::string text;
    for (int i = 0; text.size() < 20000; ++i) {
        text += "Sentence number " + std::to_string(i) + " says little. ";
        if (i % 17 == 16) text += "\n\n";
    }
    const auto chunks = chunksOf(text);
    ASSERT_GT(chunks.size(), 10u);
    EXPECT_EQ(chunks.front().charStart, 0);
    EXPECT_EQ(chunks.back().charEnd, static_cast<int>(text.size()));
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        const int length = chunks[i].charEnd - chunks[i].charStart;
        EXPECT_GE(length, 802);
        EXPECT_LE(length, 1200);
        EXPECT_EQ(chunks[i + 1].charStart, chunks[i].charEnd - 200);
    }
}

TEST(ChunkerDeathTest, OverlapNotBelowSizeStopsTheProgram) {
    EXPECT_DEATH(Chunker::chunks({PageText{1, "text"}}, 100, 100), "overlap");
}
