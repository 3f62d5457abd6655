// Citation grounding: figures, keywords, retagging and the second pass that keeps, moves or
// drops each sentence by what the cited passages hold.
#include "HaldimereCore/answering/Citations.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace haldimere;

namespace {

using Strings = std::set<std::string>;

// figures collects each number as a string. The rows expect 1,200.00 and 1200 to give one entry,
// while 12.5 and 12.50 stay apart and 3,000.000 keeps its three decimals. A comma followed by a
// space, a closing full stop and the hyphens of a date each end a figure.
TEST(CitationGrounding, FiguresAreNormalised) {
    const std::vector<std::pair<std::string, Strings>> cases = {
        {"1,200.00 and 1200", {"1200"}},
        {"12.5 then 12.50", {"12.5", "12.50"}},
        {"3,000.000", {"3000.000"}},
        {"clause 3, 4 and 7.", {"3", "4", "7"}},
        {"on 2024-05-01", {"2024", "05", "01"}},
        {"no digits here", {}},
        {"\u0661\u0662", {"\u0661\u0662"}}, // any Unicode decimal digit counts
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Citations::figures(text), expected);
    }
}

// keywords lower-cases words that are split at any non-letter, so digits and hyphens separate
// them. It drops short words and certain common words, here that, this, documents and shall. A
// trailing s, ed or ing comes off only when at least four characters remain: tenants gives tenant
// and leases gives leas, but during and ends stay whole because dur and end are three long.
TEST(CitationGrounding, KeywordsAreLowerCaseStems) {
    const std::vector<std::pair<std::string, Strings>> cases = {
        {"tenants terminated pending", {"tenant", "terminat", "pend"}},
        {"Leases RENTS during lease", {"leas", "rent", "during", "lease"}},
        {"sing things ends", {"sing", "thing", "ends"}},
        {"that this documents shall", {}},
        {"the cat sat", {}},
        {"Rent-free 2024deposit", {"rent", "free", "deposit"}},
        {"e\u0301te\u0301s cafe\u0301s",
         {"e\u0301te\u0301s", "cafe\u0301"}}, // counted by characters
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Citations::keywords(text), expected);
    }
}

// retag trims the sentence and pulls commas, semicolons and end marks back onto the preceding
// word. It inserts each number as [n], with one space before the tags and the final punctuation
// after them; with no final punctuation, the tags simply end the text.
TEST(CitationGrounding, RetagPutsTagsBeforeFinalPunctuation) {
    struct Case {
        std::string text;
        std::vector<std::int64_t> numbers;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"The rent is 1,200 .", {2, 4}, "The rent is 1,200 [2][4]."},
        {"No final punctuation", {1}, "No final punctuation [1]"},
        {" \tIs it due ?  ", {3}, "Is it due [3]?"},
        {"Fees , taxes ; rates !", {1}, "Fees, taxes; rates [1]!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Citations::retag(c.text, c.numbers), c.expected);
    }
}

// ground keeps a citation when the cited passage holds every figure of the sentence and enough of
// its keywords: two of three pass, one of three fails, and a sentence with neither is supported
// anywhere. Unsupported or out-of-range citations are removed. If none remain, the sentence moves
// to the passage with the highest keyword ratio, ties going to the lower number, and moved counts
// each sentence whose citations change. With no supporting passage at all, the sentence is dropped
// and counted in droppedUnsupported.
TEST(CitationGrounding, GroundTable) {
    struct Case {
        std::string name;
        std::vector<CitedSentence> sentences;
        std::vector<std::string> passages;
        std::vector<CitedSentence> expected;
        std::int64_t droppedUnsupported;
        std::int64_t moved;
    };
    const std::vector<Case> cases = {
        {"supported citation stays",
         {{"The rent is 1,200 per month [1].", {1}}},
         {"Rent: 1,200.00 per month, payable in advance."},
         {{"The rent is 1,200 per month [1].", {1}}},
         0,
         0},
        {"wrong figure moves to the passage that holds it",
         {{"The rent is 1,350 per month [1].", {1}}},
         {"The rent is 1,200 per month.", "The rent is 1,350 per month."},
         {{"The rent is 1,350 per month [2].", {2}}},
         0,
         1},
        {"one keyword of three is below the threshold",
         {{"Tenant deposit refund [1].", {1}}},
         {"The deposit is held in trust."},
         {},
         1,
         0},
        {"two keywords of three hold",
         {{"Tenant deposit refund [1].", {1}}},
         {"The deposit refund is held in trust."},
         {{"Tenant deposit refund [1].", {1}}},
         0,
         0},
        {"short words only are supported anywhere",
         {{"It is so [2].", {2}}},
         {"Anything.", "Else."},
         {{"It is so [2].", {2}}},
         0,
         0},
        {"no citation left moves to the first passage",
         {{"It is so .", {}}},
         {"Anything.", "Else."},
         {{"It is so [1].", {1}}},
         0,
         1},
        {"no passages drops what has no citation", {{"It is so .", {}}}, {}, {}, 1, 0},
        {"only the supporting one of two citations stays",
         {{"The deposit refund is 500 [1, 3].", {1, 3}}},
         {"Nothing relevant.", "Also nothing.", "The deposit refund is 500."},
         {{"The deposit refund is 500 [3].", {3}}},
         0,
         1},
        {"equal ratios go to the lower passage number",
         {{"Deposit refund .", {}}},
         {"Unrelated text.", "The deposit refund.", "Deposit refund again."},
         {{"Deposit refund [2].", {2}}},
         0,
         1},
        {"a strictly higher ratio wins",
         {{"Tenant deposit refund [9].", {9}}},
         {"The deposit refund.", "The tenant gets the deposit refund."},
         {{"Tenant deposit refund [2].", {2}}},
         0,
         1},
        {"lease and leases differ", {{"Leases [1].", {1}}}, {"The lease."}, {}, 1, 0},
        {"decimal figure must match exactly",
         {{"The fee is 1,200.50 [1].", {1}}},
         {"The fee is 1,200.5 in all."},
         {},
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh CheckedAnswer starts every counter at zero, so the counts read back are only
        // those that ground adds.
        CheckedAnswer input;
        input.sentences = c.sentences;
        CheckedAnswer grounded = Citations::ground(input, c.passages);
        EXPECT_EQ(grounded.sentences, c.expected);
        EXPECT_EQ(grounded.droppedUnsupported, c.droppedUnsupported);
        EXPECT_EQ(grounded.moved, c.moved);
        EXPECT_EQ(grounded.droppedUncited, 0);
    }
}

// ground adds its counts to the ones it is given. The 1,350 sentence moves to passage 2, and the
// penalty sentence, whose keywords no passage holds, is dropped. That turns 1 and 2 into 2 and 3,
// while droppedUncited passes through unchanged.
TEST(CitationGrounding, IncomingCountersAreCarried) {
    CheckedAnswer input;
    input.sentences = {{"The rent is 1,350 [1].", {1}}, {"Penalty interest applies [2].", {2}}};
    input.droppedUncited = 4;
    input.droppedUnsupported = 1;
    input.moved = 2;
    CheckedAnswer grounded = Citations::ground(input, {"Rent 1,200.", "Rent 1,350."});
    EXPECT_EQ(grounded.sentences, (std::vector<CitedSentence>{{"The rent is 1,350 [2].", {2}}}));
    EXPECT_EQ(grounded.droppedUncited, 4);
    EXPECT_EQ(grounded.droppedUnsupported, 2);
    EXPECT_EQ(grounded.moved, 3);
}

// End to end with two passages: check strips the reasoning and bullets, drops the unmarked
// landlord sentence, and cuts the out-of-range 4 so [1] is appended after the full stop. ground
// then keeps both sentences, since 1,200 matches passage 2's 1,200.00 and passage 1 holds the
// notice keywords.
TEST(CitationGrounding, CheckThenGroundAReply) {
    const std::string reply = "<think>The lease says 1,200.</think>"
                              "- The monthly rent is 1,200 [2].\n"
                              "- Notice must be given in writing [1, 4].\n"
                              "The landlord is friendly.";
    const std::vector<std::string> passages = {
        "Either party may terminate by giving notice in writing.", "Monthly rent: 1,200.00."};
    CheckedAnswer checked = Citations::check(reply, std::int64_t(passages.size()));
    CheckedAnswer grounded = Citations::ground(checked, passages);
    EXPECT_EQ(grounded.sentences,
              (std::vector<CitedSentence>{{"The monthly rent is 1,200 [2].", {2}},
                                          {"Notice must be given in writing . [1]", {1}}}));
    EXPECT_EQ(grounded.droppedUncited, 1);
    EXPECT_EQ(grounded.citedPassages(), (std::vector<std::int64_t>{1, 2}));
}

} // namespace
