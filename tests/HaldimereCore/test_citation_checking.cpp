// Citation checking: reasoning removal, marker reading, sentence splitting and the first pass
// over a model's reply.
#include "HaldimereCore/answering/Citations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace haldimere;

namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

TEST(CitationChecking, StripThinkingKeepsOnlyTheFinalText) {
    const std::vector<TextCase> cases = {
        {"<think>weigh the clauses</think>The rent is 1,200 [1].", "The rent is 1,200 [1]."},
        {"Before it <think>unclosed reasoning [1].", "Before it"},
        {"stray reasoning</think>  The rent is due [1].", "The rent is due [1]."},
        {"<think>a</think>x <think>b</think>y", "x y"},
        {"<think>a<think>b</think>c</think>d", "d"},
        {"<|channel|>analysis<|message|>thinking<|end|><|start|>assistant<|channel|>final<|message|"
         ">"
         "The rent is 1,200 [1].<|return|>",
         "The rent is 1,200 [1]."},
        {"<|channel|>final<|message|>draft<|end|><|channel|>final<|message|>last [2]", "last [2]"},
        {"<|channel|>analysis<|message|>only thinking, no final channel", ""},
        {"<|message|>no channel header", ""},
        {"<|channel|>final<|message|><think>x</think> Shown [1].", "Shown [1]."},
        {" \n\t Plain reply [1]. \u2029\n", "Plain reply [1]."},
        {"<|im_end|> left alone without channels", "<|im_end|> left alone without channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Citations::stripThinking(c.input), c.expected);
    }
}

TEST(CitationChecking, CitedReadsEveryMarkerInOrder) {
    struct Case {
        std::string text;
        std::vector<std::int64_t> numbers;
    };
    const std::vector<Case> cases = {
        {"[2]", {2}},
        {"a [1, 3] b", {1, 3}},
        {"[1;3]", {1, 3}},
        {"[1 ,2]", {1, 2}},
        {"[1][3]", {1, 3}},
        {"twice [2] and [2]", {2, 2}},
        {"[1-3] [p. 3] [] [x]", {}},
        {"[0]", {0}},
        {"[99999999999999999999] [4]", {4}}, // beyond 64 bits: skipped
        {"[1,\t2]", {1}},                    // a tab the pattern admits does not parse
        {"[\u0663]", {}},                    // Arabic-Indic three: not an ASCII digit
        {"1,200.50 is not a marker", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Citations::cited(c.text), c.numbers);
    }
}

TEST(CitationChecking, SentencesFollowTheSentenceBreakerAndRejoinMarkers) {
    struct Case {
        std::string text;
        std::vector<std::string> sentences;
    };
    const std::vector<Case> cases = {
        {"The fee is 1,200.50 a month [1]. The deposit is 2,400 [2].",
         {"The fee is 1,200.50 a month [1].", "The deposit is 2,400 [2]."}},
        {"The rent is 1,200. [1]", {"The rent is 1,200. [1]"}},
        {"The rent is 1,200. [1] [2; 3]", {"The rent is 1,200. [1] [2; 3]"}},
        {"The rent is 1,200. [1] The deposit is 2,400. [2]",
         {"The rent is 1,200. [1]", "The deposit is 2,400. [2]"}},
        {"[1] Opens with a marker. Then [2][3] more.",
         {"[1] Opens with a marker.", "Then [2][3] more."}},
        {"Mr. Smith signed the lease [1]. It ends in 2025 [2].",
         {"Mr. Smith signed the lease [1].", "It ends in 2025 [2]."}},
        {"It is paid in U.S. dollars [1].", {"It is paid in U.S. dollars [1]."}},
        {"The tenant pays e.g. water [1]. Is rent due? Yes [2]!",
         {"The tenant pays e.g. water [1].", "Is rent due?", "Yes [2]!"}},
        {"[2] ", {"[2]"}},
        {"   ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Citations::sentences(c.text), c.sentences);
    }
}

TEST(CitationChecking, CheckTable) {
    struct Case {
        std::string name;
        std::string reply;
        std::int64_t passageCount;
        std::vector<CitedSentence> sentences;
        std::int64_t droppedUncited;
    };
    const std::vector<Case> cases = {
        {"not-found reply", "Not found in these documents.", 2, {}, 0},
        {"not-found in capitals without full stop", "NOT FOUND IN THESE DOCUMENTS", 2, {}, 0},
        {"not-found after reasoning",
         "<think>nothing fits</think>not found in these documents.",
         2,
         {},
         0},
        {"channel header without final channel",
         "<|channel|>analysis<|message|>The rent [1].",
         2,
         {},
         0},
        {"empty reply", " \n ", 2, {}, 0},
        {"not-found beside a cited sentence",
         "Not found in these documents. The rent is 1,200 [1].",
         2,
         {{"The rent is 1,200 [1].", {1}}},
         1},
        {"thinking block then one sentence",
         "<think>Let me look.</think>The rent is 1,200 [1].",
         2,
         {{"The rent is 1,200 [1].", {1}}},
         0},
        {"out-of-range number removed",
         "The rent is 1,200 [1, 7].",
         2,
         {{"The rent is 1,200 . [1]", {1}}},
         0},
        {"only out-of-range numbers",
         "The deposit is due [5].",
         2,
         {{"The deposit is due .", {}}},
         0},
        {"no passages at all", "Rent [1].", 0, {{"Rent .", {}}}, 0},
        {"zero and negative are out of range",
         "Rent [0] and tax [2].",
         2,
         {{"Rent  and tax . [2]", {2}}},
         0},
        {"repeated marker kept as written", "It cites [2][2].", 2, {{"It cites [2][2].", {2}}}, 0},
        {"marker order kept as written",
         "Both apply [3, 1].",
         3,
         {{"Both apply [3, 1].", {1, 3}}},
         0},
        {"line prefixes and emphasis",
         "- The rent is due [1].\n## Terms [2]\n2) Third item [1]\n1. **Bold** `code` [2].\n\u2022 "
         "Dot [1].",
         2,
         {{"The rent is due [1].", {1}},
          {"Terms [2]", {2}},
          {"Third item [1]", {1}},
          {"Bold code [2].", {2}},
          {"Dot [1].", {1}}},
         0},
        {"marker split off after the full stop",
         "The rent is 1,200. [1]",
         2,
         {{"The rent is 1,200. [1]", {1}}},
         0},
        {"markers after each full stop, mid-line",
         "The rent is 1,200. [1] The deposit is 2,400. [2]",
         2,
         {{"The rent is 1,200. [1]", {1}}, {"The deposit is 2,400. [2]", {2}}},
         0},
        {"marker-only first piece stays a sentence",
         "[2]\nThe rent [1].",
         2,
         {{"[2]", {2}}, {"The rent [1].", {1}}},
         0},
        {"two uncited, one cited",
         "One thing. Another thing. The rent is due [1].",
         1,
         {{"The rent is due [1].", {1}}},
         2},
        {"decimal figure stays in its sentence",
         "The fee is 1,200.50 a month [1]. The deposit is 2,400 [2].",
         2,
         {{"The fee is 1,200.50 a month [1].", {1}}, {"The deposit is 2,400 [2].", {2}}},
         0},
        {"abbreviation does not end a sentence",
         "Mr. Smith signed on 3 May [1].",
         1,
         {{"Mr. Smith signed on 3 May [1].", {1}}},
         0},
        {"carriage returns and line separators split lines",
         "A rent [1].\r\nA fee [2].\u2028A tax",
         2,
         {{"A rent [1].", {1}}, {"A fee [2].", {2}}},
         1},
        {"a decimal in brackets is no marker", "The rate is [1.5] percent.", 2, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckedAnswer answer = Citations::check(c.reply, c.passageCount);
        EXPECT_EQ(answer.sentences, c.sentences);
        EXPECT_EQ(answer.droppedUncited, c.droppedUncited);
        EXPECT_EQ(answer.droppedUnsupported, 0);
        EXPECT_EQ(answer.moved, 0);
    }
}

TEST(CitationChecking, CheckedAnswerDerivedValues) {
    CheckedAnswer answer;
    EXPECT_TRUE(answer.isNotFound());
    EXPECT_EQ(answer.text(), "");
    EXPECT_TRUE(answer.citedPassages().empty());

    answer.sentences = {{"A [3].", {3}}, {"B [1][3].", {1, 3}}, {"C [2].", {2}}};
    EXPECT_FALSE(answer.isNotFound());
    EXPECT_EQ(answer.text(), "A [3]. B [1][3]. C [2].");
    EXPECT_EQ(answer.citedPassages(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_STREQ(Citations::notFound, "Not found in these documents.");
}

} // namespace
