// The desktop state with the real pieces: documents of every kind read into a matter, a model
// folder picked and loaded into the local runtime, a question answered with streaming, and a
// signed record of it all whose activity log is intact.
#include "../../ModelRuntime/support/TinyModels.h"
#include "AppModelTesting.h"

#include "Haldimere/state/AppModel.h"
#include "HaldimereCore/records/SessionRecord.h"

#include <QObject>
#include <gtest/gtest.h>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;
namespace fs = std::filesystem;

namespace {

const fs::path data = fs::path(HALDIMERE_TEST_DATA_DIR);

void runEndToEnd(const fs::path& modelFolder) {
    World world;
    world.loader = nullptr; // the local runtime with LocalGenerator
    AppModel app(world.options());
    app.newMatter("Flat 4 tenancy");
    const std::string matter = *app.selected();

    const fs::path lease =
        writeFile(world.folder.path() / "Lease.pdf",
                  pdfWithText("The rent of 950 is paid on the first day of each month."));
    app.add({lease, data / "end-to-end" / "tenancy.docx", data / "ingest" / "memo.rtf",
             data / "end-to-end" / "handover.md"});
    ASSERT_TRUE(waitUntil([&] { return !app.busy(); }));
    EXPECT_FALSE(app.notice()) << *app.notice();
    ASSERT_EQ(app.documents().size(), 4u);

    app.chooseModel(modelFolder);
    ASSERT_TRUE(waitUntil([&] { return app.model().isReady() || app.model().isFailed(); }));
    ASSERT_TRUE(app.model().isReady()) << app.model().text;
    EXPECT_EQ(app.model().check->folderName, modelFolder.filename().string());

    // Whether the turn showed streamed text before its outcome.
    bool streamedBeforeOutcome = false;
    QObject context;
    QObject::connect(&app, &AppModel::turnsChanged, &context, [&] {
        const auto turns = app.turns(matter);
        if (!turns.empty() && turns[0].isRunning() && !turns[0].streaming.empty())
            streamedBeforeOutcome = true;
    });
    app.ask("When are the meter readings taken?");
    ASSERT_TRUE(app.asking());
    ASSERT_TRUE(waitUntil([&] { return !app.asking(); }));
    const Turn turn = app.turns(matter).at(0);
    ASSERT_FALSE(turn.error) << *turn.error;
    ASSERT_TRUE(turn.answer);
    // The question's words are in the handover notes, so the model is asked and its reply
    // streams; a random model may answer with nothing citable, which reads as not found.
    EXPECT_TRUE(turn.answer->modelCalled);
    EXPECT_FALSE(turn.answer->passages.empty());
    if (!turn.answer->raw.empty()) {
        EXPECT_TRUE(streamedBeforeOutcome);
        EXPECT_EQ(turn.streaming, turn.answer->raw);
    }

    const SessionRecord record = SessionRecord::fromJSON(app.sessionRecordJSON());
    EXPECT_TRUE(record.verifySignature());
    EXPECT_TRUE(record.log.intact);
    EXPECT_EQ(record.matter.id, matter);
    EXPECT_EQ(record.matter.documents.size(), 4u);
    EXPECT_EQ(record.activity.questions, 1);
    EXPECT_EQ(record.activity.answers, 1);
    EXPECT_EQ(record.activity.notFound, turn.answer->isNotFound() ? 1 : 0);
    ASSERT_TRUE(record.model);
    EXPECT_EQ(record.model->name, modelFolder.filename().string());
    EXPECT_EQ(record.model->folderSha256, app.model().check->folderSha256);

    std::vector<std::string> kinds;
    for (const auto& entry : app.store()->log())
        kinds.push_back(entry.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"created", "doc_added", "doc_added", "doc_added",
                                               "doc_added", "asked", "answered", "exported"}));
}

} // namespace

TEST(EndToEnd, StoriesModelWithoutChatTemplate) {
    runEndToEnd(data / "models" / "stories260K");
}

TEST(EndToEnd, TinyQuantisedModelWithChatTemplate) {
    runEndToEnd(runtime::testing::tinyModels() / "qwen2-q4");
}
