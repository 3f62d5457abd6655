// Answering a question through a scripted generator: the keyword call, the search, the answer
// call, the checked answer and the "asked" and "answered" log entries.
#include "HaldimereCore/store/MatterStore.h"

#include "ScratchMatter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

using namespace haldimere;
using haldimere::testing::ScratchMatter;
using Kind = IngestedDocument::Kind;
using nlohmann::json;

namespace {

// A separate exception type lets tests catch exactly the generator's failure. It also lets a
// failure sit in the script's variant as a reply.
class ModelFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The system prompts the model is sent, line by line.
const std::vector<std::string> keywordSystemLines = {
    "You turn a question about someone's documents into search keywords.",
    "Reply with one line: up to 10 single words or short phrases, separated by commas.",
    "Include the question's key terms plus synonyms and the formal words a contract, policy or "
    "record would use.",
    "No explanation, no numbering."};
// These lines must match, word for word, the system prompt the store sends for the answer call.
const std::vector<std::string> answerSystemLines = {
    "You answer questions using ONLY the numbered passages from the user's documents.",
    "Rules:",
    "- End every sentence with the number of the passage that supports it, like [2]. Use [1][3] "
    "for two.",
    "- The numbers in brackets are passage numbers, not clause or section numbers inside the "
    "documents.",
    "- Quote exact figures, dates, names and wording from the passages. Do not round or "
    "paraphrase numbers.",
    "- Do not use outside knowledge. Do not guess. Do not give advice.",
    "- If the passages do not answer the question, reply exactly: Not found in these documents.",
    "- Be brief: one to five sentences."};

// The separator depends on whether text is still empty, so an empty first line would swallow one
// newline. The lists here contain none, and an empty list gives "".
std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

// Replies from a script, one per call, streaming each reply word by word; records every call.
class ScriptedGenerator : public Generator {
  public:
    struct Call {
        std::string system;
        std::string user;
        int maxTokens = 0;
    };
    using Reply = std::variant<std::string, ModelFailure>;

    explicit ScriptedGenerator(std::vector<Reply> replies) : replies_(std::move(replies)) {}

    std::string modelName() const override { return "scripted-model"; }

    // The call is recorded before anything can throw, so failed and unscripted calls are counted
    // too. A call past the end of the script throws "No reply scripted.".
    std::string generate(const std::string& system, const std::string& user, int maxTokens,
                         const TokenCallback& onToken) override {
        calls.push_back({system, user, maxTokens});
        if (calls.size() > replies_.size()) throw ModelFailure("No reply scripted.");
        const Reply& reply = replies_[calls.size() - 1];
        // Throwing a copy leaves the scripted failure in place for inspection.
        if (auto* failure = std::get_if<ModelFailure>(&reply)) throw *failure;
        const std::string& text = std::get<std::string>(reply);
        for (std::size_t space = text.find(' '); space != std::string::npos;
             space = text.find(' ', space + 1))
            onToken(text.substr(0, space));
        // The full text always comes last, so the final streamed value equals the reply.
        onToken(text);
        return text;
    }

    std::vector<Call> calls;

  private:
    std::vector<Reply> replies_;
};

// The matter every question here is asked about: three short documents.
class Answering : public ::testing::Test {
  protected:
    // Lease.pdf has two pages, and its rent sentence is on page 2. The texts let searches for rent
    // and deposit find different documents.
    Answering() {
        matter.add("Lease.pdf", Kind::pdf,
                   {"Cover page.", "The monthly rent is 1,200 payable in advance."});
        matter.add("Deposit.txt", Kind::text,
                   {"The deposit is 2,400 and is refunded at the end of the lease."});
        matter.add("House rules.docx", Kind::docx, {"Pets are welcome in the garden."});
    }

    // The data of the log's last entries, oldest first, as kind and parsed JSON.
    std::vector<std::pair<std::string, json>> lastEntries(std::size_t count) {
        auto entries = matter.store().log();
        std::vector<std::pair<std::string, json>> out;
        // The start index is clamped to 0: with 5 entries and count 2 it starts at 3; with 1 entry
        // and count 2 it starts at 0.
        for (std::size_t i = entries.size() >= count ? entries.size() - count : 0;
             i < entries.size(); ++i)
            out.emplace_back(entries[i].kind, json::parse(entries[i].data));
        return out;
    }

    Answer ask(ScriptedGenerator& generator,
               const std::string& question = "  What is the rent?\n") {
        // Each streamed text is appended to streamed, so tests can check what the caller saw.
        return matter.store().ask(question, generator,
                                  [this](const std::string& text) { streamed.push_back(text); });
    }

    ScratchMatter matter;
    std::vector<std::string> streamed;
};

// The reply mixes cited sentences, one uncited sentence and a think block. This exercises trimming
// of the question, splitting of keywords, prompt building, streaming, checking and both log
// entries.
TEST_F(Answering, FullRoad) {
    ScriptedGenerator generator(
        {"rent, monthly payment, deposit",
         "<think>Check the lease.</think>The monthly rent is 1,200 [1]. The deposit is "
         "2,400 [2]. It is a fair deal."});
    Answer answer = ask(generator);

    // The two calls the model receives for the question, word for word.
    ASSERT_EQ(generator.calls.size(), 2u);
    EXPECT_EQ(generator.calls[0].system, joinedLines(keywordSystemLines));
    // The question reaches the model trimmed of the surrounding spaces and newline.
    EXPECT_EQ(generator.calls[0].user, "What is the rent?");
    EXPECT_EQ(generator.calls[0].maxTokens, 60);
    EXPECT_EQ(generator.calls[1].system, joinedLines(answerSystemLines));
    // The PDF passage is located by page ("p. 2") and the text-file passage by section sign. House
    // rules.docx is absent because no term found it.
    EXPECT_EQ(generator.calls[1].user,
              "Passages:\n\n"
              "[1] (Lease.pdf, p. 2)\nThe monthly rent is 1,200 payable in advance.\n\n"
              "[2] (Deposit.txt, \u00a71)\nThe deposit is 2,400 and is refunded at the end of the "
              "lease.\n\n"
              "Question: What is the rent?");
    EXPECT_EQ(generator.calls[1].maxTokens, 500);
    // The caller sees the answer call grow, and nothing of the keyword call.
    ASSERT_FALSE(streamed.empty());
    // The first streamed value is the raw prefix up to the first space, think block included.
    EXPECT_EQ(streamed.front(), "<think>Check");
    EXPECT_EQ(streamed.back(), answer.raw);

    EXPECT_EQ(answer.question, "What is the rent?");
    EXPECT_TRUE(answer.modelCalled);
    ASSERT_EQ(answer.passages.size(), 2u);
    EXPECT_EQ(answer.passages[0].documentName, "Lease.pdf");
    EXPECT_EQ(answer.passages[1].documentName, "Deposit.txt");
    EXPECT_EQ(answer.checked.sentences,
              (std::vector<CitedSentence>{{"The monthly rent is 1,200 [1].", {1}},
                                          {"The deposit is 2,400 [2].", {2}}}));
    // "It is a fair deal." has no citation, so it is dropped and counted.
    EXPECT_EQ(answer.checked.droppedUncited, 1);
    EXPECT_FALSE(answer.isNotFound());

    auto entries = lastEntries(2);
    EXPECT_EQ(entries[0].first, "asked");
    // The phrase "monthly payment" is split into single-word terms.
    EXPECT_EQ(entries[0].second, (json{{"question", "What is the rent?"},
                                       {"terms", {"rent", "monthly", "payment", "deposit"}},
                                       {"passages", {answer.passages[0].id, answer.passages[1].id}},
                                       {"notFound", false}}));
    EXPECT_EQ(entries[1].first, "answered");
    EXPECT_EQ(entries[1].second, (json{{"notFound", false},
                                       {"modelCalled", true},
                                       {"model", "scripted-model"},
                                       {"droppedUncited", 1},
                                       {"droppedUnsupported", 0},
                                       {"moved", 0},
                                       {"cited", {answer.passages[0].id, answer.passages[1].id}}}));
    // Both new entries keep the chain unbroken.
    EXPECT_FALSE(AuditLog::firstBreak(matter.store().log()).has_value());
}

// The keywords match nothing, so the search returns no passages and the answer model is never
// called. Nothing is streamed.
TEST_F(Answering, NothingFoundMakesNoAnswerCall) {
    ScriptedGenerator generator({"zebra, giraffe"});
    Answer answer = ask(generator, "Any zebras?");

    ASSERT_EQ(generator.calls.size(), 1u);
    EXPECT_EQ(generator.calls[0].system, joinedLines(keywordSystemLines));
    EXPECT_TRUE(streamed.empty());
    EXPECT_EQ(answer.question, "Any zebras?");
    EXPECT_TRUE(answer.passages.empty());
    EXPECT_FALSE(answer.modelCalled);
    EXPECT_TRUE(answer.isNotFound());
    EXPECT_EQ(answer.raw, "");
    EXPECT_EQ(answer.checked, CheckedAnswer{});

    auto entries = lastEntries(2);
    EXPECT_EQ(entries[0].first, "asked");
    EXPECT_EQ(entries[0].second, (json{{"question", "Any zebras?"},
                                       {"terms", {"zebra", "giraffe"}},
                                       {"passages", json::array()},
                                       {"notFound", true}}));
    EXPECT_EQ(entries[1].first, "answered");
    // When the model was not called, "answered" carries no model, droppedUnsupported or moved
    // fields.
    EXPECT_EQ(entries[1].second, (json{{"notFound", true},
                                       {"modelCalled", false},
                                       {"droppedUncited", 0},
                                       {"cited", json::array()}}));
}

// One question is asked per case against a shared matter. The fields give the keyword reply or
// failure, the answer reply and the expected log data. In the "moved" case, 2,400 cited as [1] is
// counted as moved and the uncited-by-source 9,999 is dropped. In the last case, citations
// [2][1][1] are logged once each in passage order. A keyword reply without commas is still split
// into words.
TEST_F(Answering, RepliesTable) {
    struct Case {
        std::string name;
        ScriptedGenerator::Reply keywords;
        std::string reply;
        json terms;
        bool notFound;
        std::int64_t droppedUncited;
        std::int64_t droppedUnsupported;
        std::int64_t moved;
        std::vector<std::size_t> citedPassageIndexes; // into the answer's passages
    };
    const std::vector<Case> cases = {
        {"failed keyword call still answers",
         ModelFailure("busy"),
         "The monthly rent is 1,200 [1].",
         json::array(),
         false,
         0,
         0,
         0,
         {0}},
        {"not-found reply",
         std::string("rent"),
         "Not found in these documents.",
         {"rent"},
         true,
         0,
         0,
         0,
         {}},
        {"every sentence uncited",
         std::string("rent"),
         "The rent is monthly. It is paid in advance.",
         {"rent"},
         true,
         2,
         0,
         0,
         {}},
        {"a wrong figure moves and an unsupported one goes",
         std::string("rent, deposit"),
         "The deposit is 2,400 [1]. The rent is 9,999 [2].",
         {"rent", "deposit"},
         false,
         0,
         1,
         1,
         {1}},
        {"each cited chunk once in passage order",
         std::string("rent deposit"),
         "The deposit is 2,400 [2]. The monthly rent is 1,200 [1]. The rent is paid in advance "
         "[1].",
         {"rent", "deposit"},
         false,
         0,
         0,
         0,
         {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh generator per case keeps each case's call count separate. The log keeps growing,
        // so only its last two entries belong to this case.
        ScriptedGenerator generator({c.keywords, c.reply});
        Answer answer = ask(generator, "What are the rent and the deposit?");
        EXPECT_EQ(generator.calls.size(), 2u);
        EXPECT_TRUE(answer.modelCalled);
        EXPECT_EQ(answer.raw, c.reply);
        EXPECT_EQ(answer.isNotFound(), c.notFound);

        auto entries = lastEntries(2);
        EXPECT_EQ(entries[0].second["terms"], c.terms);
        json cited = json::array();
        // at() throws if an index points past the passages found.
        for (auto index : c.citedPassageIndexes)
            cited.push_back(answer.passages.at(index).id);
        EXPECT_EQ(entries[1].second, (json{{"notFound", c.notFound},
                                           {"modelCalled", true},
                                           {"model", "scripted-model"},
                                           {"droppedUncited", c.droppedUncited},
                                           {"droppedUnsupported", c.droppedUnsupported},
                                           {"moved", c.moved},
                                           {"cited", cited}}));
    }
}

// The "asked" entry is written before the answer call, and "answered" only after it. A failing
// answer call leaves one new entry and passes the exception through unchanged.
TEST_F(Answering, FailedAnswerCallLeavesOnlyAsked) {
    ScriptedGenerator generator({std::string("rent"), ModelFailure("The model stopped.")});
    auto before = matter.store().log().size();
    try {
        ask(generator);
        FAIL() << "ask should fail";
    } catch (const ModelFailure& failure) {
        EXPECT_STREQ(failure.what(), "The model stopped.");
    }
    auto entries = matter.store().log();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().kind, "asked");
}

TEST_F(Answering, FailedSearchLogsNothing) {
    ScriptedGenerator generator({std::string("rent")});
    auto before = matter.store().log().size();
    // Dropping the full-text table makes the search fail after the keyword call. No entry is
    // written, which shows "asked" is logged only once the search succeeds.
    matter.store().db().exec("DROP TABLE chunks_fts");
    EXPECT_THROW(ask(generator), StoreError);
    EXPECT_EQ(generator.calls.size(), 1u);
    EXPECT_EQ(matter.store().log().size(), before);
}

TEST_F(Answering, EmptyTokenCallbackMeansNobodyListens) {
    ScriptedGenerator generator(
        {std::string("rent"), std::string("The monthly rent is 1,200 [1].")});
    // An empty TokenCallback must not be invoked; ask still returns the checked answer.
    Answer answer = matter.store().ask("What is the rent?", generator, TokenCallback());
    EXPECT_EQ(answer.checked.text(), "The monthly rent is 1,200 [1].");
}

// passage(n) counts from 1, so 1 maps to passages[0]. Zero, negative values and numbers past the
// end give nullopt. An answer with passages but no checked sentences counts as not found.
TEST(AnswerRecord, PassageByCitationNumber) {
    Answer answer;
    answer.passages.resize(2);
    answer.passages[0].id = 10;
    answer.passages[1].id = 20;
    EXPECT_EQ(answer.passage(1)->id, 10);
    EXPECT_EQ(answer.passage(2)->id, 20);
    for (std::int64_t n : {0, -1, 3})
        EXPECT_FALSE(answer.passage(n).has_value()) << n;
    EXPECT_TRUE(answer.isNotFound());
}

} // namespace
