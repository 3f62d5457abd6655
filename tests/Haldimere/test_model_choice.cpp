// Choosing, remembering, fingerprinting and loading the local model; the recommendation for the
// computer's memory; and the hand-off to the downloader.
#include "AppModelTesting.h"

#include "Haldimere/state/AppModel.h"
#include "Haldimere/state/DetachedModelsLauncher.h"
#include "Haldimere/state/ModelLoadError.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;
namespace fs = std::filesystem;

namespace {

bool settled(const AppModel& app) {
    return app.model().isReady() || app.model().isFailed();
}

// The folder name of the model that is ready, or "" when none is.
std::string readyFolder(const AppModel& app) {
    return app.model().isReady() ? app.model().check->folderName : "";
}

ListedModel entry(const std::string& identifier, std::optional<int> tier,
                  std::optional<int> bestFor, std::optional<bool> isDefault = std::nullopt) {
    ListedModel model("Model " + identifier, "MIT", std::string(64, '0'), 1);
    model._id = identifier;
    model.tier = tier;
    model.bestFor = bestFor;
    model.isDefault = isDefault;
    return model;
}

} // namespace

// Start-up restores a choice in a fixed order: the stored identifier if that folder is still
// installed, otherwise the bookmarked folder, otherwise the recommendation. A restored bookmark
// leaves activeModelID empty, because that value is only set for installed identifiers.
TEST(ModelChoice, RestoresByIdentifierThenBookmarkThenRecommendation) {
    enum class Bookmark { none, existing, missing };
    struct Case {
        const char* what;
        std::optional<std::string> storedID;
        Bookmark bookmark;
        std::string expectedFolder; // "" when nothing loads
        std::optional<std::string> expectedActive;
    };
    // The recommendation is "large" in these cases because World's default memory is enough for
    // its bestFor of 16. The last case shows that a bookmark which no longer resolves stops the
    // fall-through: nothing loads and no notice is raised, even though a recommendation exists.
    const std::vector<Case> cases = {
        {"installed identifier wins over bookmark", "small", Bookmark::existing, "small", "small"},
        {"identifier no longer installed: bookmark", "gone", Bookmark::existing, "picked",
         std::nullopt},
        {"identifier no longer installed, no bookmark: recommendation", "gone", Bookmark::none,
         "large", "large"},
        {"nothing stored: recommendation", std::nullopt, Bookmark::none, "large", "large"},
        {"bookmark that no longer resolves: nothing", std::nullopt, Bookmark::missing, "",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        world.installModel("small", "small weights");
        world.installModel("large", "large weights");
        // Both installed folders are listed, so the recommendation can pick between them; "picked"
        // lives outside the models folder and can only be reached by bookmark.
        world.writeCatalog({entry("small", 8, 8), entry("large", 16, 16)});
        const fs::path picked = world.writeModel("picked");
        auto settings = world.settings();
        if (c.storedID)
            settings->setValue(AppModel::modelIDKey, QString::fromStdString(*c.storedID));
        if (c.bookmark == Bookmark::existing) {
            settings->setValue(AppModel::modelBookmarkKey, QString::fromStdString(picked.string()));
        } else if (c.bookmark == Bookmark::missing) {
            settings->setValue(AppModel::modelBookmarkKey,
                               QString::fromStdString((world.folder.path() / "moved").string()));
        }
        // The values are flushed to storage so that the AppModel built next reads exactly what
        // this case wrote.
        settings->sync();

        AppModel app(world.options());
        // When nothing should load, the state is read at once with no wait. A start-up that had
        // begun a load would no longer be none.
        if (c.expectedFolder.empty()) {
            EXPECT_TRUE(app.model().isNone());
            EXPECT_FALSE(app.notice());
        } else {
            // Loads end off the main thread, so the test waits for ready or failed before it reads
            // the folder.
            ASSERT_TRUE(waitUntil([&] { return settled(app); }));
            EXPECT_EQ(readyFolder(app), c.expectedFolder);
        }
        EXPECT_EQ(app.activeModelID(), c.expectedActive);
    }
}

// The rules traced by the cases: the largest bestFor that fits memory wins, and memory under 8
// counts as 8, so 4 GiB picks "a". If nothing fits, the first default wins; with no default, the
// largest tier wins, with an absent tier read as 0. For p 0, q 8, r 16, s 16 that is r, the first
// of the tied pair. With an installed list, only listed entries whose tier fits memory can be
// returned.
TEST(ModelChoice, RecommendationForTheComputersMemory) {
    struct Case {
        const char* what;
        std::vector<ListedModel> catalog;
        int ramGB;
        std::optional<std::vector<std::string>> among;
        std::optional<std::string> expected;
    };
    const std::vector<ListedModel> three = {entry("a", 8, 8), entry("b", 16, 16),
                                            entry("c", 32, 32)};
    const std::vector<Case> cases = {
        {"16 GiB: the largest fitting bestFor", three, 16, std::nullopt, "b"},
        {"4 GiB counts as 8", three, 4, std::nullopt, "a"},
        {"64 GiB", three, 64, std::nullopt, "c"},
        {"only installed ones", three, 64, std::vector<std::string>{"a", "b"}, "b"},
        {"same bestFor: the first in the catalog",
         {entry("x", 8, 16), entry("y", 8, 16)},
         16,
         std::nullopt,
         "x"},
        {"nothing fits, no default: the largest tier, absent tier as 0",
         {entry("p", std::nullopt, 64), entry("q", 8, 64), entry("r", 16, 64), entry("s", 16, 64)},
         16,
         std::nullopt,
         "r"},
        {"nothing fits: the first default",
         {entry("p", 8, 64), entry("q", 8, 64, true), entry("r", 16, std::nullopt, true)},
         16,
         std::nullopt,
         "q"},
        {"absent bestFor never fits an ordinary memory",
         {entry("p", 8, std::nullopt), entry("q", 4, std::nullopt)},
         16,
         std::nullopt,
         "p"},
        {"every installed tier above the cap: none", three, 8, std::vector<std::string>{"b", "c"},
         std::nullopt},
        {"an installed folder not in the catalog is never recommended", three, 16,
         std::vector<std::string>{"unlisted"}, std::nullopt},
        {"empty catalog", {}, 16, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        // Memory and catalogue are set on the World before the AppModel is built from
        // world.options().
        world.ramGB = c.ramGB;
        world.writeCatalog(c.catalog);
        AppModel app(world.options());
        EXPECT_EQ(app.recommended(c.among), c.expected);
    }
}

// refreshInstalled rescans the models folder. It starts a load only while the model state is none,
// and it persists the identifier once that load is ready.
TEST(ModelChoice, RefreshInstalledLoadsANewModelOnlyWhenNoneIsChosen) {
    World world;
    AppModel app(world.options());
    ASSERT_TRUE(app.model().isNone());

    QSignalSpy installed(&app, &AppModel::installedChanged);
    app.refreshInstalled();
    // An empty folder gives no installedChanged signal and leaves the state none.
    EXPECT_EQ(installed.count(), 0);
    EXPECT_TRUE(app.model().isNone());

    // Two new folders: only the first in the listing's order is started.
    world.installModel("zeta", "z");
    world.installModel("alpha", "a");
    app.refreshInstalled();
    // The listing comes back in alphabetical order even though "zeta" was installed first, so
    // "alpha" is the one started.
    EXPECT_EQ(app.installed(), (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(app.activeModelID(), "alpha");
    ASSERT_TRUE(waitUntil([&] { return settled(app); }));
    EXPECT_EQ(readyFolder(app), "alpha");
    // The identifier is read back only after the load has settled, since it is written on success.
    EXPECT_EQ(world.settings()->value(AppModel::modelIDKey).toString(), "alpha");

    // With a model ready, a newly installed folder is listed but never switched to.
    world.installModel("beta", "b");
    // The third folder is listed, but neither the active identifier nor the ready model changes.
    app.refreshInstalled();
    EXPECT_EQ(app.installed().size(), 3u);
    EXPECT_EQ(app.activeModelID(), "alpha");
    EXPECT_EQ(readyFolder(app), "alpha");
}

// A bookmark and an installed identifier are never both stored: saving one removes the other key.
TEST(ModelChoice, ChoicesAreRememberedOneKindAtATime) {
    World world;
    world.installModel("small");
    const fs::path picked = world.writeModel("picked");
    AppModel app(world.options());
    auto settings = world.settings();

    // Each choice is written once its load has succeeded.
    app.chooseModel(picked);
    // A folder chosen by path has no active identifier, even while it loads.
    EXPECT_FALSE(app.activeModelID());
    ASSERT_TRUE(waitUntil([&] { return settled(app); }));
    EXPECT_EQ(readyFolder(app), "picked");
    settings->sync();
    // The bookmark is stored as an absolute, lexically normalised path, so the expected value is
    // normalised the same way.
    EXPECT_EQ(settings->value(AppModel::modelBookmarkKey).toString().toStdString(),
              fs::absolute(picked).lexically_normal().string());
    EXPECT_FALSE(settings->contains(AppModel::modelIDKey));

    app.useInstalled("small");
    EXPECT_EQ(app.activeModelID(), "small");
    ASSERT_TRUE(waitUntil([&] { return readyFolder(app) == "small"; }));
    settings->sync();
    EXPECT_EQ(settings->value(AppModel::modelIDKey).toString(), "small");
    // Choosing an installed model removed the bookmark written above.
    EXPECT_FALSE(settings->contains(AppModel::modelBookmarkKey));

    // A folder that is gone cannot be bookmarked: the earlier bookmark stays, and the load
    // fails at once with the folder text.
    app.chooseModel(picked);
    // "picked" is chosen again so that a bookmark exists before the vanished folder is tried.
    ASSERT_TRUE(waitUntil([&] { return readyFolder(app) == "picked"; }));
    app.chooseModel(world.folder.path() / "vanished");
    settings->sync();
    EXPECT_EQ(settings->value(AppModel::modelBookmarkKey).toString().toStdString(),
              fs::absolute(picked).lexically_normal().string());
    EXPECT_FALSE(settings->contains(AppModel::modelIDKey));
    // The failed state carries the same text that LoadFailuresAndTheirTexts expects for a missing
    // folder.
    EXPECT_EQ(app.model(), ModelState::failed(AppModel::unreadableFolderText));

    // Identifiers that are not one folder name, or no shared models folder: nothing changes.
    QSignalSpy model(&app, &AppModel::modelChanged);
    // "../picked" and ".." point outside the models folder and "" names no folder; all three are
    // ignored.
    for (const std::string identifier : {"../picked", "..", ""})
        app.useInstalled(identifier);
    // Without a shared models folder even a valid installed name is ignored.
    world.sharedModelsAvailable = false;
    app.useInstalled("small");
    EXPECT_EQ(model.count(), 0);
    EXPECT_FALSE(app.activeModelID());
}

TEST(ModelChoice, AChoiceIsRememberedOnlyOnceItsLoadSucceeds) {
    World world;
    const fs::path good = world.installModel("good");
    world.installModel("bad", "other weights");
    // The catalog recommends "bad", so start-up would load it unasked if nothing stopped it.
    ListedModel bad = World::entryFor(world.models / "bad", "bad", "Bad");
    bad.tier = 1;
    world.writeCatalog({World::entryFor(good, "good", "Good"), bad});
    // While loadGate is null, every load runs straight through. It is pointed at a Gate later to
    // hold a load open.
    Gate* loadGate = nullptr;
    // The loader hangs at the gate if one is set, throws for the "bad" folder, and otherwise
    // returns a scripted generator named after the model.
    world.loader = [&](const fs::path& folder, const std::string& name) {
        if (loadGate) loadGate->wait();
        if (folder.filename() == "bad") throw std::runtime_error("This folder breaks the load.");
        return std::make_shared<ScriptedGenerator>(name);
    };
    auto settings = world.settings();
    // startedModel builds a fresh AppModel and reports what start-up did. The 20 ms wait gives
    // start-up time to begin a load, because none is also the state before any load has begun.
    // "hung" means the state neither settled nor stayed none.
    auto startedModel = [&] {
        AppModel app(world.options());
        QTest::qWait(20);
        if (!waitUntil([&] { return app.model().isNone() || settled(app); })) return "hung";
        return app.model().isNone() ? "none" : app.model().isReady() ? "ready" : "failed";
    };
    {
        // At a first start there is no stored identifier, so the recommended "bad" is loaded and
        // fails.
        AppModel app(world.options());
        ASSERT_TRUE(waitUntil([&] { return settled(app); }));
        EXPECT_TRUE(app.model().isFailed()) << "the recommendation is loaded at a first start";
        app.useInstalled("good");
        ASSERT_TRUE(waitUntil([&] { return readyFolder(app) == "good"; }));
        app.useInstalled("bad");
        ASSERT_TRUE(waitUntil([&] { return app.model().isFailed(); }));
    }
    settings->sync();
    // The failed load of "bad" wrote nothing, so "good" is still the stored identifier.
    EXPECT_EQ(settings->value(AppModel::modelIDKey).toString(), "good");
    {
        AppModel app(world.options());
        ASSERT_TRUE(waitUntil([&] { return settled(app); }));
        EXPECT_EQ(readyFolder(app), "good") << "the last good choice, not the failed one";
    }

    // The program died while loading the remembered model (the pending mark stayed behind):
    // start-up loads neither it nor the recommendation; the person chooses.
    settings->setValue(AppModel::modelLoadPendingKey, "id:good");
    settings->sync();
    EXPECT_STREQ(startedModel(), "none");
    settings->setValue(AppModel::modelLoadPendingKey, "id:bad");
    // With the identifier removed, only the recommendation could load, and the pending mark blocks
    // that too.
    settings->remove(AppModel::modelIDKey);
    settings->sync();
    EXPECT_STREQ(startedModel(), "none");

    // Quitting during a load is no failure: the choice loads at the next start.
    settings->setValue(AppModel::modelIDKey, "good");
    // The pending mark is cleared so this start-up loads "good" again, this time held at the gate.
    settings->remove(AppModel::modelLoadPendingKey);
    settings->sync();
    Gate gate;
    loadGate = &gate;
    std::thread opener;
    {
        AppModel app(world.options());
        // Waiting for one arrival ensures the load is inside the loader before the AppModel leaves
        // scope.
        ASSERT_TRUE(gate.waitForArrivals(1));
        // The load ends only after the object has begun to go away.
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            gate.open();
        });
    }
    opener.join();
    // The gate is cleared so startedModel's load below runs through.
    loadGate = nullptr;
    settings->sync();
    // The mark was cleared although the load ended during teardown, so the next start does not
    // treat it as a crash.
    EXPECT_FALSE(settings->contains(AppModel::modelLoadPendingKey));
    EXPECT_STREQ(startedModel(), "ready");
    EXPECT_EQ(settings->value(AppModel::modelIDKey).toString(), "good");
}

TEST(ModelChoice, LoadFailuresAndTheirTexts) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files; // empty: the folder does not exist
        std::function<bool(const std::string&)> expected;
        const char* copyOf = nullptr; // a test model the files are written over
    };
    // is turns a fixed text into a predicate that checks for exact equality.
    auto is = [](std::string text) {
        return [text](const std::string& message) { return message == text; };
    };
    // The tokenizer's decoder is nested 50,000 levels deep, which is enough that reading it by
    // recursion could overflow the stack.
    const std::string nested =
        runtime::testing::nestedSequence("decoders", R"({"type": "Fuse"})", 50'000);
    const std::vector<Case> cases = {
        {"missing folder", {}, is(AppModel::unreadableFolderText)},
        {"only files the fingerprint leaves out",
         {{".hidden.json", "{}"}, {"weights.bin", "1234"}, {"notes", "text"}},
         is(ModelLoadError::notAModelText)},
        {"only empty model files",
         {{"config.json", ""}, {"model.safetensors", ""}},
         is(ModelLoadError::notAModelText)},
        {"a text file but no model: the runtime's error",
         {{"readme.txt", "not a model"}},
         [](const std::string& message) {
             return !message.empty() && message != ModelLoadError::notAModelText;
         }},
        {"an architecture the runtime does not know",
         {{"config.json", R"({"model_type": "gpt9"})"}, {"model.safetensors", "x"}},
         [](const std::string& message) {
             return message.starts_with("This model's architecture isn't supported. ") &&
                    message.find("Unsupported model type: gpt9") != std::string::npos;
         }},
        {"a tokenizer nested 50,000 deep: an error, not a stack overflow",
         {{"tokenizer.json", R"({"decoder": )" + nested + "}"}},
         is("The model's tokenizer.json nests too deeply to be read."),
         "stories260K"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        world.loader = nullptr; // the real runtime
        const fs::path folder = world.folder.path() / "candidate";
        // The test model is copied first so that the case's files replace its own; this leaves the
        // tokenizer as the only thing that fails.
        if (c.copyOf)
            fs::copy(fs::path(HALDIMERE_TEST_DATA_DIR) / "models" / c.copyOf, folder,
                     fs::copy_options::recursive);
        // A case with no files and no copy never creates the folder, which gives the
        // missing-folder case.
        for (const auto& [name, content] : c.files)
            writeFile(folder / name, content);
        AppModel app(world.options());
        app.chooseModel(folder);
        ASSERT_TRUE(waitUntil([&] { return settled(app); }));
        ASSERT_TRUE(app.model().isFailed());
        EXPECT_TRUE(c.expected(app.model().text)) << app.model().text;
    }
}

// describe adds the architecture prefix when the text contains "Unsupported" or "unsupported". The
// all-capitals form, and text without the word, pass through unchanged.
TEST(ModelChoice, DescribePrefixesUnsupportedArchitectures) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Unsupported model type: gpt9",
         "This model's architecture isn't supported. Unsupported model type: gpt9"},
        {"this layout is unsupported here",
         "This model's architecture isn't supported. this layout is unsupported here"},
        {"UNSUPPORTED FORMAT", "UNSUPPORTED FORMAT"},
        {"config.json is missing", "config.json is missing"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ModelLoadError::describe(std::runtime_error(text)), expected);
    // The exception_ptr overload maps a ModelLoadError of the notAModel case to notAModelText.
    EXPECT_EQ(ModelLoadError::describe(
                  std::make_exception_ptr(ModelLoadError(ModelLoadError::Case::notAModel))),
              ModelLoadError::notAModelText);
}

TEST(ModelChoice, ProgressNeverComesAfterLoading) {
    World world;
    // Enough bytes for several fingerprint blocks and progress reports.
    const fs::path big = world.writeModel("big", std::string(40 << 20, 'w'));
    Gate loading;
    // The loader blocks at the gate, so the state stays loading for as long as the test needs.
    world.loader = [&](const fs::path&, const std::string& name) -> std::shared_ptr<Generator> {
        loading.wait();
        return std::make_shared<ScriptedGenerator>(name);
    };
    AppModel app(world.options());
    std::vector<ModelState> states;
    // context is declared after app and states, so it is destroyed first and breaks the connection
    // before either goes away.
    QObject context;
    QObject::connect(&app, &AppModel::modelChanged, &context,
                     [&] { states.push_back(app.model()); });
    app.chooseModel(big);
    ASSERT_TRUE(waitUntil([&] { return app.model().isLoading(); }));
    // While the runtime loads, late progress must not bring back "checking".
    QTest::qWait(300);
    EXPECT_TRUE(app.model().isLoading());
    // With no catalogue entry for it, the loading text is the folder name.
    EXPECT_EQ(app.model().text, "big");
    loading.open();
    ASSERT_TRUE(waitUntil([&] { return settled(app); }));
    ASSERT_TRUE(app.model().isReady());

    // At least checking(0), one loading state and ready.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), ModelState::checking(0));
    auto firstLoading = std::find_if(states.begin(), states.end(),
                                     [](const ModelState& s) { return s.isLoading(); });
    ASSERT_NE(firstLoading, states.end());
    double last = 0;
    // Every state before the first loading state is checking, and its fraction never goes down.
    for (auto it = states.begin(); it != firstLoading; ++it) {
        ASSERT_TRUE(it->isChecking());
        EXPECT_GE(it->fraction, last);
        last = it->fraction;
    }
    // No checking state appears once loading has begun.
    EXPECT_EQ(std::count_if(firstLoading, states.end(),
                            [](const ModelState& s) { return s.isChecking(); }),
              0);
}

TEST(ModelChoice, TheLatestLoadWins) {
    World world;
    const fs::path first = world.writeModel("first", "one");
    const fs::path second = world.writeModel("second", "two");
    Gate firstLoad;
    // The counter is atomic because the loader runs off the main thread.
    std::atomic<int> loads = 0;
    world.loader = [&](const fs::path& folder,
                       const std::string& name) -> std::shared_ptr<Generator> {
        ++loads;
        if (folder.filename() == "first") firstLoad.wait();
        return std::make_shared<ScriptedGenerator>(name);
    };
    AppModel app(world.options());
    app.chooseModel(first);
    // The second choice is made only once the first load is held inside the loader.
    ASSERT_TRUE(firstLoad.waitForArrivals(1));
    app.chooseModel(second);
    ASSERT_TRUE(waitUntil([&] { return settled(app); }));
    EXPECT_EQ(readyFolder(app), "second");

    // The first load ends late; its outcome is dropped.
    QSignalSpy model(&app, &AppModel::modelChanged);
    firstLoad.open();
    // loads is already 2 once both loads have started. The 200 ms wait that follows gives the
    // first load's late result time to reach the model.
    ASSERT_TRUE(waitUntil([&] { return loads == 2; }));
    QTest::qWait(200);
    // A dropped outcome emits no modelChanged at all.
    EXPECT_EQ(model.count(), 0);
    EXPECT_EQ(readyFolder(app), "second");
}

TEST(ModelChoice, DownloadAsksTheLauncherAndReportsItsFailure) {
    World world;
    AppModel app(world.options());

    app.download("qwen2.5-0.5b-instruct-4bit");
    ASSERT_EQ(world.launcher->urls,
              (std::vector<std::string>{"haldimere-models://get/qwen2.5-0.5b-instruct-4bit"}));
    // The short wait would let a failure reported later show up as a notice; none does.
    QTest::qWait(100);
    EXPECT_FALSE(app.notice());

    world.launcher->failure = "No such file or directory";
    app.download("small");
    EXPECT_TRUE(waitUntil([&] { return app.notice().has_value(); }));
    // The notice is "Couldn't open Haldimere Models: " followed by the launcher's failure text.
    EXPECT_EQ(app.notice(), "Couldn't open Haldimere Models: No such file or directory");

    // Text that is not a valid address: nothing happens.
    app.download("two words");
    // "two words" makes no third request, so the count stays at 2.
    EXPECT_EQ(world.launcher->urls.size(), 2u);
}

TEST(ModelChoice, DetachedLauncherReportsAProgramThatCannotStart) {
    struct Case {
        fs::path program;
        bool starts;
    };
    World world;
    const std::vector<Case> cases = {
        {"/bin/true", true},
        {world.folder.path() / "haldimere-models", false},
    };
    for (const auto& c : cases) {
        DetachedModelsLauncher launcher(c.program);
        // In the nested optional, an empty outer value means the callback never ran and an empty
        // inner value means the program started.
        std::optional<std::optional<std::string>> outcome;
        launcher.open("haldimere-models://get/small",
                      [&](const std::optional<std::string>& failure) { outcome = failure; });
        // The callback has already run when open returns, because the test checks it straight
        // after the call.
        ASSERT_TRUE(outcome) << c.program;
        EXPECT_EQ(!outcome->has_value(), c.starts) << c.program;
        if (!c.starts) {
            // A program that fails to start reports a non-empty reason.
            EXPECT_FALSE(outcome->value().empty());
        }
    }
}
