// The user prompt sent to the model and the parser of its keyword reply; the system prompts
// are checked where the answering road sends them.
#include "HaldimereCore/answering/Prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace haldimere;

namespace {

using Terms = std::vector<std::string>;

// The cases show the parser's rules. It reads only the first non-blank line, lower-cases, and
// splits on punctuation and white space. It drops duplicates and single characters, and stops at
// twelve terms. A reply holding only a think block or an analysis channel gives nothing; text
// after the final channel marker is read.
TEST(Prompts, ParseKeywordsTable) {
    // Builds twenty distinct words, "worda" onward. Only the first twelve come back, which shows
    // the cap.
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
    // SCOPED_TRACE prints the reply of whichever case fails.
    for (const auto& [reply, terms] : cases) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(Prompt::parseKeywords(reply), terms);
    }
}

// Passages are numbered from 1 in the order given. Each is headed by its document name and locator
// in parentheses and followed by a blank line. Line breaks inside a passage pass through
// unchanged.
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
    // With no passages, the header is followed directly by the question.
    EXPECT_EQ(Prompt::user("Anything?", {}), "Passages:\n\nQuestion: Anything?");
}

} // namespace
