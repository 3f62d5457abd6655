// One matter from start to finish: real files are read and stored, questions are answered through
// a scripted model, the activity log records them, and the exported session record verifies until
// any one of its fields is changed.
#include "HaldimereCore/answering/Answerer.h"
#include "HaldimereCore/documents/Ingest.h"
#include "HaldimereCore/models/ModelFingerprint.h"
#include "HaldimereCore/records/CodeIdentity.h"
#include "HaldimereCore/records/SessionRecord.h"
#include "HaldimereCore/store/AuditLog.h"
#include "HaldimereCore/store/MatterLibrary.h"
#include "RecordTampering.h"
#include "ScratchFolder.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

using namespace haldimere;
using nlohmann::json;

namespace {

const std::filesystem::path data = HALDIMERE_TEST_DATA_DIR;

// Gives the scripted keyword reply, then answers with a sentence that cites the passage holding
// `evidence` (counted from 1 in the prompt), plus any extra text as it stands.
class ScriptedModel : public Generator {
  public:
    struct Turn {
        std::string question;
        std::string keywords;
        std::string evidence; // empty when the question should find nothing
        std::string sentence; // cited with the evidence's number
        std::string extra;
    };

    ScriptedModel(const MatterStore& store, Turn turn) : store_(store), turn_(std::move(turn)) {}

    std::string modelName() const override { return "scripted"; }

    std::string generate(const std::string& system, const std::string&, int,
                         const TokenCallback& onToken) override {
        ++calls;
        if (system == Prompt::keywordSystem) return turn_.keywords;
        // The search is deterministic, so the same search tells which number the evidence has.
        auto passages =
            store_.search(turn_.question, Prompt::parseKeywords(turn_.keywords), 6).passages;
        std::size_t number = 0;
        for (std::size_t i = 0; i < passages.size(); ++i)
            if (passages[i].text.find(turn_.evidence) != std::string::npos) number = i + 1;
        std::string reply = turn_.sentence + " [" + std::to_string(number) + "]." + turn_.extra;
        onToken(reply);
        return reply;
    }

    int calls = 0;

  private:
    const MatterStore& store_;
    Turn turn_;
};

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(EndToEnd, AskThenExportAVerifiableRecord) {
    haldimere::testing::ScratchFolder root;
    MatterLibrary library = MatterLibrary::openAt(root.path(), nullptr);
    MatterStore store = library.create("Flat on Mill Lane");

    // Each file with its page or section count (the PDF has four pages, two of them blank).
    const std::pair<std::filesystem::path, std::int64_t> files[] = {
        {data / "ingest" / "pages-with-gaps.pdf", 4},
        {data / "end-to-end" / "tenancy.docx", 1},
        {data / "ingest" / "memo.rtf", 1},
        {data / "end-to-end" / "handover.md", 1}};
    std::vector<SessionRecord::Doc> expectedDocuments;
    for (const auto& [file, pages] : files) {
        ASSERT_EQ(store.add(Ingest::read(file)).outcome, MatterStore::AddResult::Outcome::added)
            << file;
        expectedDocuments.push_back(
            {file.filename().string(), Ingest::sha256(fileBytes(file)), pages});
    }

    struct Question {
        ScriptedModel::Turn turn;
        bool notFound;
        std::int64_t droppedUncited;
        std::string answer;
    };
    const Question questions[] = {
        {{"When does the café open?", "café, opens", "opens at nine", "The café opens at nine", ""},
         false,
         0,
         "The café opens at nine [1]."},
        {{"How much is the deposit?", "deposit, returned", "deposit is 2,400",
          "The deposit is 2,400", " Pay it on time."},
         false,
         1,
         "The deposit is 2,400 [1]."},
        {{"Any zebras?", "zebra, giraffe", "", "", ""}, true, 0, ""},
        {{"When are the meter readings taken?", "meter, readings", "meter readings",
          "The meter readings are taken on the day the keys are returned", ""},
         false,
         0,
         "The meter readings are taken on the day the keys are returned [1]."},
    };
    for (const Question& question : questions) {
        SCOPED_TRACE(question.turn.question);
        ScriptedModel model(store, question.turn);
        Answer answer = store.ask(question.turn.question, model, [](const std::string&) {});
        EXPECT_EQ(answer.isNotFound(), question.notFound);
        EXPECT_EQ(model.calls, question.notFound ? 1 : 2);
        std::string shown;
        for (const auto& sentence : answer.checked.sentences)
            shown += sentence.text;
        // Citation numbers depend on the search's order; compare the text with them made 1.
        if (!answer.checked.sentences.empty()) {
            const auto& cited = answer.checked.sentences.front().citations;
            ASSERT_EQ(cited.size(), 1u);
            EXPECT_NE(answer.passage(cited.front())->text.find(question.turn.evidence),
                      std::string::npos);
            shown.replace(shown.rfind('[') + 1, shown.rfind(']') - shown.rfind('[') - 1, "1");
        }
        EXPECT_EQ(shown, question.answer);
    }

    // The log: the matter's creation, one entry per document, then "asked" and "answered" for
    // every question.
    const auto entries = store.log();
    std::vector<std::string> kinds;
    for (const auto& entry : entries)
        kinds.push_back(entry.kind);
    std::vector<std::string> expectedKinds{"created"};
    expectedKinds.insert(expectedKinds.end(), std::size(files), "doc_added");
    for (std::size_t i = 0; i < std::size(questions); ++i) {
        expectedKinds.push_back("asked");
        expectedKinds.push_back("answered");
    }
    EXPECT_EQ(kinds, expectedKinds);
    for (std::size_t i = 0; i < std::size(questions); ++i) {
        json answered = json::parse(entries[1 + std::size(files) + 2 * i + 1].data);
        EXPECT_EQ(answered["notFound"], questions[i].notFound);
        EXPECT_EQ(answered["droppedUncited"], questions[i].droppedUncited);
    }
    EXPECT_FALSE(AuditLog::firstBreak(entries));

    // The record states all of that, and nothing of the documents' text or the questions.
    const ModelCheck model{"tiny-model", std::string(64, 'e'), 1234, std::nullopt};
    SessionRecord record = sessionRecord(store, HALDIMERE_VERSION, CodeIdentity::current(), model,
                                         SoftwareSigner::generate());
    EXPECT_EQ(record.matter, (SessionRecord::Matter{store.id(), expectedDocuments}));
    EXPECT_EQ(record.activity.questions, 4);
    EXPECT_EQ(record.activity.answers, 4);
    EXPECT_EQ(record.activity.notFound, 1);
    EXPECT_EQ(record.activity.droppedUncited, 1);
    EXPECT_TRUE(record.activity.from && record.activity.to);
    EXPECT_EQ(record.log,
              (SessionRecord::Log{std::int64_t(entries.size()), entries.back().hash, true}));
    EXPECT_EQ(record.model, (SessionRecord::Model{"tiny-model", false, std::string(64, 'e')}));
    EXPECT_EQ(record.app.version, HALDIMERE_VERSION);

    const auto file = root.write("haldimere-session-record.json", record.json());
    const std::string exported = fileBytes(file);
    for (const char* secret : {"opens at nine", "2,400", "meter", "zebras", "deposit"})
        EXPECT_EQ(exported.find(secret), std::string::npos) << secret;
    SessionRecord readBack = SessionRecord::fromJSON(exported);
    EXPECT_EQ(readBack, record);
    EXPECT_TRUE(readBack.verifySignature());
    for (const auto& tampering : haldimere::testing::everySingleChange(json::parse(exported)))
        EXPECT_FALSE(haldimere::testing::stillVerifies(tampering.changed)) << tampering.what;

    // The export is logged against the head the record states, and the chain still holds.
    const auto afterExport = store.log();
    ASSERT_EQ(afterExport.size(), entries.size() + 1);
    EXPECT_EQ(afterExport.back().kind, "exported");
    EXPECT_EQ(json::parse(afterExport.back().data), (json{{"logHead", record.log.head}}));
    EXPECT_FALSE(AuditLog::firstBreak(afterExport));

    // An edited log entry is reported by the next record, which is still honestly signed.
    store.db().exec("UPDATE log SET data = '{\"notFound\":true}' WHERE kind = 'answered' AND seq = "
                    "(SELECT MIN(seq) FROM log WHERE kind = 'answered')");
    SessionRecord after = sessionRecord(store, HALDIMERE_VERSION, CodeIdentity::current(),
                                        std::nullopt, SoftwareSigner::generate());
    EXPECT_FALSE(after.log.intact);
    EXPECT_EQ(after.activity.notFound, 2);
    EXPECT_TRUE(after.verifySignature());
}
