// The prompts sent to the model and the parser of its keyword reply.
#include "HaldimereCore/answering/Answerer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace haldimere;

namespace {

using Terms = std::vector<std::string>;

TEST(Prompts, SystemTextsAreExact) {
    EXPECT_EQ(Prompt::system.size(), 581u);
    EXPECT_EQ(Prompt::keywordSystem.size(), 287u);
    EXPECT_EQ(std::count(Prompt::system.begin(), Prompt::system.end(), '\n'), 7);
    EXPECT_EQ(std::count(Prompt::keywordSystem.begin(), Prompt::keywordSystem.end(), '\n'), 3);
    // The model is told to reply with exactly the sentence the checker recognises.
    EXPECT_NE(Prompt::system.find(std::string("reply exactly: ") + Citations::notFound + "\n"),
              std::string::npos);
    EXPECT_TRUE(
        Prompt::system.starts_with("You answer questions using ONLY the numbered passages"));
    EXPECT_TRUE(Prompt::keywordSystem.ends_with("No explanation, no numbering."));
}

TEST(Prompts, ParseKeywordsTable) {
    Terms twenty;
    std::string manyWords;
    for (int i = 0; i < 20; ++i) {
        twenty.push_back("word" + std::string(1, char('a' + i)));
        manyWords += (i ? ", " : "") + twenty.back();
    }
    const std::vector<std::pair<std::string, Terms>> cases = {
        {"\n   \t\nlease, rent, notice period\nignored, later",
         {"lease", "rent", "notice", "period"}},
        {"Termination, termination; TERMINATE", {"termination", "terminate"}},
        {manyWords, Terms(twenty.begin(), twenty.begin() + 12)},
        {"<think>lease, rent</think>", {}},
        {"<|channel|>analysis<|message|>lease", {}},
        {"<|channel|>final<|message|>Deposit, refund", {"deposit", "refund"}},
        {"\n\n \u3000\n", {}},
        {"a, b, 5, 2024, rent", {"2024", "rent"}},
        {"1. \"Late-fee's\" grace", {"late", "fee", "grace"}},
        {"K\u00fcndigung, Mietvertrag", {"k\u00fcndigung", "mietvertrag"}},
    };
    for (const auto& [reply, terms] : cases) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(Prompt::parseKeywords(reply), terms);
    }
}

TEST(Prompts, UserPromptNumbersThePassages) {
    Passage lease;
    lease.documentName = "Lease.pdf";
    lease.locator = "p. 3";
    lease.text = "The rent is 1,200.";
    Passage notes;
    notes.documentName = "Notes.docx";
    notes.locator = "\u00a72";
    notes.text = "Line one.\nLine two.";
    EXPECT_EQ(Prompt::user("What is the rent?", {lease, notes}),
              "Passages:\n\n"
              "[1] (Lease.pdf, p. 3)\nThe rent is 1,200.\n\n"
              "[2] (Notes.docx, \u00a72)\nLine one.\nLine two.\n\n"
              "Question: What is the rent?");
    EXPECT_EQ(Prompt::user("Anything?", {}), "Passages:\n\nQuestion: Anything?");
}

} // namespace
