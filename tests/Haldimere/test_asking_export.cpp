// Asking a question about the selected matter (one at a time, streamed into its turn) and
// exporting the matter's signed session record.
#include "AppModelTesting.h"

#include "Haldimere/state/AppModel.h"
#include "HaldimereCore/models/SharedModels.h"
#include "HaldimereCore/records/SessionRecord.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/resource.h>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;
namespace fs = std::filesystem;

namespace {

// streamReply streams this text and the tests compare each answer's raw text with it byte for
// byte.
const std::string reply = "The rent is due on the first day of each month. [1]";

// A world whose installed model "m" answers through `script`, with one matter holding a lease.
struct AskingWorld {
    World world;
    ScriptedGenerator::Script script;
    // The loader reads this pointer at each load, so a test that sets it after construction holds
    // back only later loads, such as one started by chooseModel.
    Gate* loadGate = nullptr; // when set, loads wait there
    std::unique_ptr<AppModel> app;

    // The script is stored before the loader captures `this`, and each generator the loader makes
    // gets the same script, so a model chosen later in a test answers the same way.
    explicit AskingWorld(ScriptedGenerator::Script answer = {}) : script(std::move(answer)) {
        world.installModel("m");
        // The model ID is saved in the settings before AppModel exists, which is how the tests
        // reach a ready "m" through ready() without choosing it.
        world.settings()->setValue(AppModel::modelIDKey, "m");
        // The loader captures `this`, so the AskingWorld must outlive every load it starts; tests
        // that block a load open the gate before they end.
        world.loader = [this](const fs::path&, const std::string& name) {
            if (loadGate) loadGate->wait();
            return std::make_shared<ScriptedGenerator>(name, script);
        };
        // AppModel is built only after the loader is set, so a load it starts on construction goes
        // through the scripted generator.
        app = std::make_unique<AppModel>(world.options());
        app->newMatter("Lease");
        // The lease has two paragraphs, one about rent and one about the garden, so both questions
        // the tests ask have text to match.
        app->store()->add(Ingest::read(writeFile(
            world.folder.path() / "lease.txt",
            "The rent is due on the first day of each month.\n\nThe tenant keeps the garden.")));
        app->reloadDocuments();
    }

    // This returns false if the model is not ready before waitUntil gives up; tests wrap it in
    // ASSERT_TRUE.
    bool ready() {
        return waitUntil([&] { return app->model().isReady(); });
    }
    // This dereferences the selection unchecked, so call it only while a matter is selected.
    std::string matter() const { return *app->selected(); }
};

// A record writer that keeps what it was given, or fails with `failure` when set.
struct KeepingWriter : RecordWriter {
    // Holds one (path, bytes) pair per successful write, in call order.
    std::vector<std::pair<fs::path, std::string>> written;
    std::optional<std::string> failure;
    // A refusal here happens in checkPlace, before anything is logged; `failure` happens in write,
    // after the log gained its entry.
    std::optional<std::string> placeRefusal;
    void checkPlace(const fs::path&) override {
        if (placeRefusal) throw RecordWriteError(*placeRefusal);
    }
    void write(const fs::path& path, const std::string& bytes) override {
        if (failure) throw RecordWriteError(*failure);
        written.emplace_back(path, bytes);
    }
};

// Streams the reply in two pieces; the keyword call answers with plain words.
std::string streamReply(const std::string& system, const std::string&, int,
                        const TokenCallback& onToken) {
    // The keyword call is told apart by its system prompt and returns at once without streaming.
    if (system == Prompt::keywordSystem) return "rent due";
    // Each piece is the whole text so far, not a delta: first "The rent i", then the full reply.
    onToken(reply.substr(0, 10));
    onToken(reply);
    return reply;
}

// An answer that streams one more piece every millisecond for a minute, far longer than a test
// waits: only a stop request ends it early. `pieces` counts what it streamed. Once `endless`
// (when given) is false it answers as streamReply does.
ScriptedGenerator::Script endlessReply(std::atomic<int>& pieces,
                                       const std::atomic<bool>* endless = nullptr) {
    // `pieces` and `endless` are captured by reference, so both atomics must outlive the script;
    // the tests declare them before the world.
    return [&pieces, endless](const std::string& system, const std::string& user, int maxTokens,
                              const TokenCallback& onToken) -> std::string {
        // `endless` is read on each call, so setting it false changes how the next question is
        // answered.
        if (endless && !*endless) return streamReply(system, user, maxTokens, onToken);
        if (system == Prompt::keywordSystem) return "rent";
        std::string text;
        // At one piece per millisecond, 60000 pieces take about a minute; the loop has no exit of
        // its own, so a count below 60000 shows something ended it early.
        for (int i = 0; i < 60000; ++i) {
            text += "x";
            onToken(text);
            ++pieces;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return text;
    };
}

} // namespace

TEST(Asking, AQuestionStreamsIntoItsTurnAndEndsWithTheAnswer) {
    AskingWorld w(streamReply);
    ASSERT_TRUE(w.ready());
    QSignalSpy turns(w.app.get(), &AppModel::turnsChanged);
    QSignalSpy asking(w.app.get(), &AppModel::askingChanged);

    // The leading spaces and trailing newline are trimmed from the stored question, as the next
    // checks show.
    w.app->ask("  When is the rent due?\n");
    // asking() is already true when ask() returns, and the turn is already there, so both are set
    // before the background work starts.
    ASSERT_TRUE(w.app->asking());
    auto running = w.app->turns(w.matter());
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].question, "When is the rent due?");
    EXPECT_TRUE(running[0].isRunning());
    // 36 characters is the length of a UUID in its usual text form, 32 hex digits and 4 hyphens.
    EXPECT_EQ(running[0].id.size(), 36u);

    ASSERT_TRUE(waitUntil([&] { return !w.app->asking(); }));
    const Turn turn = w.app->turns(w.matter()).at(0);
    ASSERT_TRUE(turn.answer);
    EXPECT_FALSE(turn.error);
    EXPECT_EQ(turn.answer->raw, reply);
    EXPECT_TRUE(turn.answer->modelCalled);
    EXPECT_FALSE(turn.streaming.empty());
    // Two changes: asking becomes true, then false.
    EXPECT_EQ(asking.count(), 2);
    EXPECT_GE(turns.count(), 3); // added, streamed at least once, answered
    // The first argument of turnsChanged is the matter whose turns changed.
    EXPECT_EQ(turns.front().front().toString().toStdString(), w.matter());

    // The next question gets a turn of its own, with a new identifier.
    w.app->ask("Who keeps the garden?");
    ASSERT_TRUE(waitUntil([&] { return !w.app->asking(); }));
    const auto both = w.app->turns(w.matter());
    ASSERT_EQ(both.size(), 2u);
    EXPECT_NE(both[0].id, both[1].id);
}

TEST(Asking, QuestionsThatCannotBeAskedChangeNothing) {
    Gate answering;
    AskingWorld w([&](const std::string& system, const std::string&, int,
                      const TokenCallback&) -> std::string {
        // Only the answering call waits on the gate; the keyword call passes straight through.
        if (system != Prompt::keywordSystem) answering.wait();
        return reply;
    });
    ASSERT_TRUE(w.ready());
    QSignalSpy turns(w.app.get(), &AppModel::turnsChanged);

    // Only white space.
    w.app->ask(" \n\t ");
    EXPECT_EQ(turns.count(), 0);

    // A second question while the first runs.
    w.app->ask("When is the rent due?");
    // Waiting until the answer is inside the generator makes the second ask meet a question that
    // is truly running.
    ASSERT_TRUE(answering.waitForArrivals(1));
    // The spy is cleared so that only turnsChanged signals from the refused ask are counted.
    turns.clear();
    w.app->ask("Who keeps the garden?");
    EXPECT_EQ(turns.count(), 0);
    EXPECT_EQ(w.app->turns(w.matter()).size(), 1u);
    answering.open();
    ASSERT_TRUE(waitUntil([&] { return !w.app->asking(); }));

    // No matter selected.
    const std::string matter = w.matter();
    w.app->setSelected(std::nullopt);
    turns.clear();
    w.app->ask("When is the rent due?");
    EXPECT_EQ(turns.count(), 0);
    EXPECT_FALSE(w.app->asking());

    // No model ready: a load under way takes the old generator away.
    w.app->setSelected(matter);
    // The gate is set before chooseModel, so the new load blocks in the loader and no model is
    // ready while the ask is tried.
    Gate loading;
    w.loadGate = &loading;
    w.app->chooseModel(w.world.writeModel("other"));
    ASSERT_TRUE(loading.waitForArrivals(1));
    w.app->ask("When is the rent due?");
    EXPECT_EQ(turns.count(), 0);
    EXPECT_EQ(w.app->turns(matter).size(), 1u);
    // A refused ask raises no notice.
    EXPECT_FALSE(w.app->notice());
    // Opening the gate lets the load finish before the world is destroyed.
    loading.open();
}

TEST(Asking, AFailingAnswerLeavesItsErrorAndAllowsTheNextQuestion) {
    // Atomic, as the script reads it on the answering thread while the test writes it.
    std::atomic<bool> fail = true;
    AskingWorld w([&](const std::string& system, const std::string& user, int maxTokens,
                      const TokenCallback& onToken) -> std::string {
        // The exception's message becomes the turn's error text verbatim.
        if (system != Prompt::keywordSystem && fail) throw std::runtime_error("The model stopped.");
        return streamReply(system, user, maxTokens, onToken);
    });
    ASSERT_TRUE(w.ready());
    w.app->ask("When is the rent due?");
    ASSERT_TRUE(waitUntil([&] { return !w.app->asking(); }));
    const Turn failed = w.app->turns(w.matter()).at(0);
    EXPECT_EQ(failed.error, "The model stopped.");
    EXPECT_FALSE(failed.answer);
    EXPECT_EQ(failed.question, "When is the rent due?");

    fail = false;
    w.app->ask("When is the rent due?");
    ASSERT_TRUE(waitUntil([&] { return !w.app->asking(); }));
    EXPECT_TRUE(w.app->turns(w.matter()).at(1).answer);
}

TEST(Asking, DeletingTheMatterWhileItsQuestionRunsDropsTheOutcome) {
    Gate answering;
    AskingWorld w([&](const std::string& system, const std::string&, int,
                      const TokenCallback& onToken) -> std::string {
        if (system == Prompt::keywordSystem) return "rent";
        answering.wait();
        // Pieces that arrive after the matter is gone.
        onToken("The rent");
        onToken(reply);
        return reply;
    });
    ASSERT_TRUE(w.ready());
    // The new matter becomes the selected one and stays behind when the lease is deleted.
    w.app->newMatter("Other"); // so that a matter remains to be selected
    const std::string other = *w.app->selected();
    w.app->setSelected(w.app->matters().back().id);
    const std::string lease = w.matter();
    // Confirms that matters().back() picked the lease rather than the new matter.
    ASSERT_NE(lease, other);

    w.app->ask("When is the rent due?");
    ASSERT_TRUE(answering.waitForArrivals(1));
    // The matter is deleted while its answer is held at the gate.
    w.app->deleteMatter(lease);
    EXPECT_FALSE(w.app->turns().contains(lease));
    EXPECT_EQ(w.app->selected(), other);
    // Work for the deleted matter is still running.
    EXPECT_TRUE(w.app->asking());

    answering.open();
    ASSERT_TRUE(waitUntil([&] { return !w.app->asking(); }));
    // The short wait lets queued deliveries from the finished work arrive, so the checks below see
    // whether any recreated the lease's turns or went into the other matter.
    QTest::qWait(50);
    EXPECT_FALSE(w.app->turns().contains(lease));
    EXPECT_TRUE(w.app->turns(other).empty());
}

TEST(Asking, AQuestionKeepsTheGeneratorItStartedWith) {
    Gate answering;
    AskingWorld w([&](const std::string& system, const std::string& user, int maxTokens,
                      const TokenCallback& onToken) -> std::string {
        if (system != Prompt::keywordSystem) answering.wait();
        return streamReply(system, user, maxTokens, onToken);
    });
    ASSERT_TRUE(w.ready());
    w.app->ask("When is the rent due?");
    ASSERT_TRUE(answering.waitForArrivals(1));
    // loadGate is unset, so this load runs freely while the first answer is held.
    w.app->chooseModel(w.world.writeModel("next"));
    answering.open();
    ASSERT_TRUE(waitUntil([&] { return !w.app->asking(); }));
    const Turn turn = w.app->turns(w.matter()).at(0);
    ASSERT_TRUE(turn.answer);
    // The answer still comes from the generator the question started with.
    EXPECT_EQ(turn.answer->raw, reply);
}

TEST(Asking, QuittingWhileAQuestionStreamsStopsTheAnswer) {
    std::atomic<int> pieces = 0;
    auto w = std::make_unique<AskingWorld>(endlessReply(pieces));
    ASSERT_TRUE(w->ready());
    w->app->ask("When is the rent due?");
    ASSERT_TRUE(waitUntil([&] { return pieces > 5; }));
    const auto begin = std::chrono::steady_clock::now();
    // Destroying AppModel mid-stream must return well before the script's minute is up; 30 seconds
    // is the bound.
    w->app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    EXPECT_LT(pieces, 60000);
}

TEST(Asking, DeletingTheMatterStopsItsAnswer) {
    std::atomic<int> pieces = 0;
    std::atomic<bool> endless = true;
    AskingWorld w(endlessReply(pieces, &endless));
    ASSERT_TRUE(w.ready());
    w.app->newMatter("Other");
    w.app->setSelected(w.app->matters().back().id);
    const std::string lease = w.matter();
    w.app->ask("When is the rent due?");
    ASSERT_TRUE(waitUntil([&] { return pieces > 5; }));
    w.app->deleteMatter(lease);
    ASSERT_TRUE(waitUntil([&] { return !w.app->asking(); }));
    EXPECT_LT(pieces, 60000);
    // The next question runs to its end.
    endless = false;
    w.app->ask("When is the rent due?");
    ASSERT_TRUE(waitUntil([&] { return !w.app->asking(); }));
    ASSERT_EQ(w.app->turns(*w.app->selected()).size(), 1u);
    EXPECT_TRUE(w.app->turns(*w.app->selected()).at(0).answer);
}

TEST(Export, RecordOfTheSelectedMatter) {
    AskingWorld w(streamReply);
    ASSERT_TRUE(w.ready());
    w.app->ask("When is the rent due?");
    ASSERT_TRUE(waitUntil([&] { return !w.app->asking(); }));

    const SessionRecord record = SessionRecord::fromJSON(w.app->sessionRecordJSON());
    EXPECT_TRUE(record.verifySignature());
    EXPECT_EQ(record.keyStorage, "software");
    EXPECT_EQ(record.app.version, "1.2.3");
    EXPECT_EQ(record.matter.id, w.matter());
    ASSERT_EQ(record.matter.documents.size(), 1u);
    EXPECT_EQ(record.activity.questions, 1);
    ASSERT_TRUE(record.model);
    EXPECT_EQ(record.model->name, "m");
    EXPECT_FALSE(record.model->listed);
    // The record's model hash is the one the app's model check computed.
    EXPECT_EQ(record.model->folderSha256, w.app->model().check->folderSha256);
    EXPECT_TRUE(record.log.intact);
    // Building the record appends an "exported" entry to the store's log.
    EXPECT_EQ(w.app->store()->log().back().kind, "exported");

    // Each export signs with a key of its own.
    const SessionRecord again = SessionRecord::fromJSON(w.app->sessionRecordJSON());
    EXPECT_EQ(again.keyStorage, "software");
    // Two exports differ in public key, so each used a fresh key.
    EXPECT_NE(again.publicKey, record.publicKey);
}

// The record is built, logged and signed only when it is exported to a chosen file the writer
// does not refuse, and goes to the writer byte for byte. A write that fails after the log gained
// its entry says so; the entry stays, as the log cannot take an entry back.
TEST(Export, ExportingWritesTheRecordItLogged) {
    World world;
    auto writer = std::make_shared<KeepingWriter>();
    auto options = world.options();
    options.recordWriter = writer;
    AppModel app(options);
    app.newMatter("Lease");
    // Counted after newMatter, so the following checks count only export entries.
    const std::size_t before = app.store()->log().size();

    // exportRecord returns the bytes it handed to the writer.
    const std::string bytes = app.exportRecord("/chosen/record.json");
    ASSERT_EQ(writer->written.size(), 1u);
    EXPECT_EQ(writer->written[0].first, fs::path("/chosen/record.json"));
    EXPECT_EQ(writer->written[0].second, bytes);
    EXPECT_TRUE(SessionRecord::fromJSON(bytes).verifySignature());
    auto log = app.store()->log();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().kind, "exported");

    // The sentence with which exporting to `path` fails, or "" when it does not.
    const auto failure = [&](const fs::path& path) -> std::string {
        try {
            app.exportRecord(path);
            return "";
        } catch (const RecordWriteError& error) {
            return error.what();
        }
    };
    // A place the writer refuses outright gets no record and no entry.
    writer->placeRefusal = "Couldn't save the session record: not there.";
    EXPECT_EQ(failure("/chosen/.hidden.json"), *writer->placeRefusal);
    // Still one entry: the refused place added nothing.
    EXPECT_EQ(app.store()->log().size(), before + 1);
    writer->placeRefusal.reset();

    writer->failure = "Couldn't save the session record: No space left on device.";
    EXPECT_EQ(failure("/chosen/record.json"), *writer->failure);
    // The failed write still left its log entry, and nothing new was written.
    EXPECT_EQ(app.store()->log().size(), before + 2);
    EXPECT_EQ(writer->written.size(), 1u);
}

TEST(Export, RecordWithoutAReadyModelHasNoModelFacts) {
    Gate loading;
    World world;
    // The loader blocks on the gate, so the chosen model stays loading until the test opens it.
    world.loader = [&](const fs::path&, const std::string& name) -> std::shared_ptr<Generator> {
        loading.wait();
        return std::make_shared<ScriptedGenerator>(name);
    };
    AppModel app(world.options());
    app.newMatter("Lease");
    // No model chosen at all.
    EXPECT_FALSE(SessionRecord::fromJSON(app.sessionRecordJSON()).model);
    // A model still loading.
    app.chooseModel(world.writeModel("slow"));
    ASSERT_TRUE(waitUntil([&] { return app.model().isLoading(); }));
    const SessionRecord record = SessionRecord::fromJSON(app.sessionRecordJSON());
    EXPECT_FALSE(record.model);
    EXPECT_TRUE(record.verifySignature());
    // Lets the blocked load finish before the world is torn down.
    loading.open();
}

TEST(Export, EditedLogIsReportedAndNoMatterFails) {
    World world;
    AppModel app(world.options());
    // With no matter selected, building the record throws StoreError.
    try {
        app.sessionRecordJSON();
        ADD_FAILURE() << "exported without a matter";
    } catch (const StoreError& error) {
        EXPECT_STREQ(error.what(), "That matter no longer exists.");
    }

    app.newMatter("Lease");
    app.store()->add(Ingest::read(writeFile(world.folder.path() / "a.txt", "Alpha clause.")));
    // Editing the first log row directly in the database, past the store, is what makes the log
    // check report it as not intact.
    app.store()->db().run("UPDATE log SET data = '{\"edited\":true}' WHERE seq = 1");
    const SessionRecord record = SessionRecord::fromJSON(app.sessionRecordJSON());
    EXPECT_FALSE(record.log.intact);
    // An edited log is reported, not refused: the record is still signed.
    EXPECT_TRUE(record.verifySignature());
}

TEST(Asking, BackgroundWorkRunsBelowTheMainThreadsPriority) {
    // -100 lies below every nice value, so a script that never ran would fail the check.
    std::atomic<int> answering = -100;
    AskingWorld w([&](const std::string& system, const std::string& user, int maxTokens,
                      const TokenCallback& onToken) -> std::string {
        // Where threads have their own nice value, as on Linux, this reads the answering thread's
        // own.
        answering = getpriority(PRIO_PROCESS, 0);
        return streamReply(system, user, maxTokens, onToken);
    });
    ASSERT_TRUE(w.ready());
    w.app->ask("When is the rent due?");
    ASSERT_TRUE(waitUntil([&] { return !w.app->asking(); }));
    // A higher nice value means lower priority, so the answering thread ran below the test's
    // thread.
    EXPECT_GT(answering.load(), getpriority(PRIO_PROCESS, 0));
}
