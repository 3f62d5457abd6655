// The model sheet: catalogue rows with memory advice, the recommendation and their action, the
// status block for each model state, Use and Download, the folder picker, and the 2-second
// refresh that turns a finished download into a usable row.
#include "Haldimere/views/ModelSheet.h"

#include "AppModelTestAccess.h"
#include "AppModelTesting.h"
#include "WindowRenders.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;

namespace {

// release fills in maker and blurb, which detailsLine puts into its text, and names the row
// "Release " plus the id.
ListedModel release(const std::string& id, std::optional<int> tier, std::int64_t bytes = 1) {
    ListedModel model("Release " + id, "Apache 2.0", std::string(64, 'a'), bytes);
    model._id = id;
    model.tier = tier;
    model.maker = "Maker";
    model.blurb = "For tests.";
    return model;
}

// Widgets added to a shown sheet are shown on the next turn of the event loop.
template <typename T> T* visible(const QWidget& root, const QString& name) {
    // processEvents does not deliver DeferredDelete events, so they are sent here as well. Rows
    // removed with deleteLater are then gone before the search.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The first child with this name that is visible within root is returned; hidden children of
    // that name are skipped.
    for (T* child : root.findChildren<T*>(name))
        if (child->isVisibleTo(&root)) return child;
    return nullptr;
}

// An empty QString stands for "no visible status label".
QString statusText(const ModelSheet& sheet) {
    auto* label = visible<QLabel>(sheet, "statusText");
    return label ? label->text() : QString();
}

} // namespace

// A tier above memory disables Download and shows the needs line, with memory under 8 GB counted
// as 8. An absent tier never disables it. An installed model stays usable even when its tier is
// too high, but the needs line is still shown.
TEST(ModelSheet, RowsGiveMemoryAdviceAndTheRightAction) {
    struct Case {
        int ramGB;
        std::optional<int> tier;
        bool installed;
        const char* action; // "download", "download-disabled" or "use"
        const char* needs;  // the orange line, or null
    };
    const Case cases[] = {
        {16, 16, false, "download", nullptr},
        {16, 17, false, "download-disabled", "Needs 17 GB of memory."},
        {16, std::nullopt, false, "download", nullptr},
        {4, 8, false, "download", nullptr},
        {4, 9, false, "download-disabled", "Needs 9 GB of memory."},
        {16, 32, true, "use", "Needs 32 GB of memory."},
    };
    for (const Case& c : cases) {
        // The trace packs memory and tier into one number: 16 GB with tier 17 shows as 16017.
        SCOPED_TRACE(c.ramGB * 1000 + c.tier.value_or(0));
        World world;
        world.ramGB = c.ramGB;
        world.writeCatalog({release("r", c.tier)});
        if (c.installed) world.installModel("r");
        AppModel app(world.options());
        // The folder picker given to the sheet is never used in this test and always returns
        // nothing.
        ModelSheet sheet(app, [](QWidget*) { return std::nullopt; });
        sheet.show();
        auto* needs = visible<QLabel>(sheet, "needsLine");
        EXPECT_EQ(needs ? needs->text() : QString(), c.needs ? QString(c.needs) : QString());
        std::string action = c.action;
        if (action == "use") {
            auto* use = visible<QPushButton>(sheet, "use:r");
            ASSERT_NE(use, nullptr);
            EXPECT_TRUE(use->isEnabled());
        } else {
            auto* download = visible<QPushButton>(sheet, "download:r");
            ASSERT_NE(download, nullptr);
            EXPECT_EQ(download->isEnabled(), action == "download");
        }
        // The memory line shows the real memory, 4 GB, not the 8 used for advice.
        EXPECT_EQ(visible<QLabel>(sheet, "memoryLine")->text(),
                  QString("This computer has %1 GB of memory.").arg(c.ramGB));
    }
}

TEST(ModelSheet, SizesAndDetailsLines) {
    const QString dot = QString(" ") + QChar(0x00B7) + " ";
    // Sizes are decimal gigabytes with one decimal: 4,920,000,000 bytes gives "4.9 GB" and
    // 289,598,797 gives "0.3 GB".
    EXPECT_EQ(ModelSheet::sizeText(4'920'000'000), "4.9 GB");
    EXPECT_EQ(ModelSheet::sizeText(15'000'000'000), "15.0 GB");
    ListedModel bare("Bare", "MIT", std::string(64, 'b'), 289'598'797);
    // An empty maker and blurb still keep their " · " separators, so the line begins and ends with
    // one.
    EXPECT_EQ(ModelSheet::detailsLine(bare), dot + "0.3 GB" + dot + "MIT" + dot);
    ListedModel full = release("x", 8, 1'500'000'000);
    EXPECT_EQ(ModelSheet::detailsLine(full),
              "Maker" + dot + "1.5 GB" + dot + "Apache 2.0" + dot + "For tests.");
}

TEST(ModelSheet, StatusBlockAndInUseFollowTheModelState) {
    World world;
    world.writeCatalog({release("a", 8), release("b", 8)});
    world.installModel("a");
    world.installModel("b");
    AppModel app(world.options());
    ModelSheet sheet(app, [](QWidget*) { return std::nullopt; });
    sheet.show();

    std::filesystem::path picked = world.writeModel("picked");
    // A ModelCheck with a catalogue listing reads as a listed model; one without a listing reads
    // as unlisted.
    ModelCheck listed{"a", std::string(64, 'a'), 10, app.listed()[0]};
    ModelCheck unlisted{"my-model", std::string(64, 'c'), 10, std::nullopt};
    struct Case {
        ModelState state;
        std::optional<std::string> active;
        QString status;
        const char* inUse; // the row marked "In use", or null
    };
    const QString ellipsis(QChar(0x2026));
    const Case cases[] = {
        {ModelState::checking(0.5), "a",
         "Checking every model file against its published fingerprint" + ellipsis, nullptr},
        {ModelState::loading("Release a"), "a", "Loading Release a into memory" + ellipsis,
         nullptr},
        {ModelState::ready(listed), "a",
         "Listed model " + QString(QChar(0x00B7)) + " licence Apache 2.0 " + QChar(0x00B7) +
             " every file matches its published fingerprint.",
         "inUse:a"},
        {ModelState::ready(unlisted), std::nullopt,
         "Unlisted model: it runs, but its files don't match a release we publish. Session "
         "records say so.",
         nullptr},
        // An installed copy that fingerprinted as unlisted is still the row in use.
        {ModelState::ready(unlisted), "b",
         "Unlisted model: it runs, but its files don't match a release we publish. Session "
         "records say so.",
         "inUse:b"},
        {ModelState::failed("The folder is gone."), std::nullopt, "The folder is gone.", nullptr},
        {ModelState::none(), std::nullopt, "Choose a model below.", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.toStdString());
        // Choose the model for real and let its load end, then show the case's state.
        if (c.active)
            app.useInstalled(*c.active);
        else
            app.chooseModel(picked);
        ASSERT_TRUE(waitUntil([&] { return app.model().isReady() || app.model().isFailed(); }));
        // The real load leaves the active identifier set, and the status is then replaced by the
        // case's state.
        AppModelTestAccess::setModel(app, c.state);
        EXPECT_EQ(statusText(sheet), c.status);
        // "In use" is shown only for the active row and only in a ready state; while checking or
        // loading, no row is marked.
        for (const char* row : {"inUse:a", "inUse:b"}) {
            bool shown = visible<QWidget>(sheet, row) != nullptr;
            EXPECT_EQ(shown, c.inUse && std::string(c.inUse) == row) << row;
        }
        // When no row is in use, row "a" offers Use.
        if (!c.inUse) {
            EXPECT_NE(visible<QPushButton>(sheet, "use:a"), nullptr);
        }
    }
}

TEST(ModelSheet, RecommendationDownloadUseAndFolder) {
    World world;
    world.ramGB = 16;
    auto small = release("small", 8);
    small.bestFor = 8;
    auto large = release("large", 16);
    large.bestFor = 16;
    world.writeCatalog({small, large});
    world.sharedModelsAvailable = true;
    AppModel app(world.options());
    std::optional<std::filesystem::path> chosen = world.writeModel("picked");
    int picks = 0;
    ModelSheet sheet(app, [&](QWidget*) {
        ++picks;
        return chosen;
    });
    sheet.show();
    // With nothing chosen and a recommendation available, the status points to the download.
    EXPECT_EQ(statusText(sheet), "No model yet. Download the recommended one below.");
    auto* largeRow = visible<QWidget>(sheet, "modelRow:large");
    ASSERT_NE(largeRow, nullptr);
    // Only "large" has the badge, because its bestFor of 16 is the largest that fits 16 GB.
    EXPECT_NE(largeRow->findChild<QLabel*>("recommendedBadge"), nullptr);
    EXPECT_EQ(visible<QWidget>(sheet, "modelRow:small")->findChild<QLabel*>("recommendedBadge"),
              nullptr);

    // The download button hands the row's id to the launcher; that request is checked through the
    // launcher's recorded addresses.
    visible<QPushButton>(sheet, "download:large")->click();
    ASSERT_TRUE(waitUntil([&] { return !world.launcher->urls.empty(); }));
    EXPECT_EQ(world.launcher->urls.front(), "haldimere-models://get/large");

    // The folder button calls the picker once and loads what it returns. As a path choice, that
    // load has no active identifier.
    visible<QPushButton>(sheet, "useModelFolder")->click();
    EXPECT_EQ(picks, 1);
    ASSERT_TRUE(waitUntil([&] { return !app.model().isNone(); }));
    EXPECT_FALSE(app.activeModelID());
}

TEST(ModelSheet, RefreshEveryTwoSecondsPicksUpAFinishedDownload) {
    World world;
    world.writeCatalog({release("fresh", 8)});
    AppModel app(world.options());
    {
        ModelSheet sheet(app, [](QWidget*) { return std::nullopt; });
        sheet.show();
        EXPECT_NE(visible<QPushButton>(sheet, "download:fresh"), nullptr);
        // The downloader finishes while the sheet is open; with no model chosen, the next tick
        // loads it.
        world.installModel("fresh");
        // No sheet method is called here: the sheet's timed refresh is what finds the new folder
        // and starts it, since nothing was chosen.
        ASSERT_TRUE(waitUntil([&] { return !app.installed().empty(); }));
        ASSERT_TRUE(waitUntil([&] { return !app.model().isNone(); }));
        EXPECT_EQ(app.activeModelID(), "fresh");
    }
    // Closed: no more refreshes.
    world.installModel("later");
    // 2500 ms is longer than one 2-second tick, so an open sheet would have listed "later" by now.
    QTest::qWait(2500);
    EXPECT_EQ(app.installed(), std::vector<std::string>{"fresh"});
}

TEST(ModelSheet, RendersTheShippedCatalogue) {
    World world;
    world.ramGB = 8;
    AppModel::Options options = world.options();
    // The catalogue comes from the shipped Qt resource instead of a file written by the test.
    options.catalog = ":/Models.json";
    AppModel app(options);
    ASSERT_FALSE(app.listed().empty());
    const ListedModel& first = app.listed().front();
    // The first listing is marked ready so the render shows a row in use and the listed-model
    // status.
    AppModelTestAccess::setModel(
        app, ModelState::ready(ModelCheck{first.id(), first.folderSha256, first.bytes, first}));
    desktop::testing::renderLightAndDark("model-sheet", [&] {
        return std::make_unique<ModelSheet>(app, [](QWidget*) { return std::nullopt; });
    });
    // The fingerprint check's bar, in the accent.
    AppModelTestAccess::setModel(app, ModelState::checking(0.62));
    desktop::testing::renderLightAndDark("model-sheet-checking", [&] {
        return std::make_unique<ModelSheet>(app, [](QWidget*) { return std::nullopt; });
    });
}

// Some desktops press a focused button with Return; after the folder picker, Return must mean
// Done, not the picker's button again.
TEST(ModelSheet, AfterTheFolderPickerReturnPressesDone) {
    World world;
    AppModel app(world.options());
    int picks = 0;
    ModelSheet sheet(app, [&](QWidget*) -> std::optional<std::filesystem::path> {
        ++picks;
        return std::nullopt;
    });
    sheet.show();
    sheet.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    auto* picker = visible<QPushButton>(sheet, "useModelFolder");
    QTest::mouseClick(picker, Qt::LeftButton);
    EXPECT_EQ(picks, 1);
    // After the picker returns, focus has moved to Done.
    EXPECT_EQ(QApplication::focusWidget(), visible<QPushButton>(sheet, "doneButton"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // picks is still 1, so Return pressed Done and not the picker; the sheet closed as accepted.
    EXPECT_EQ(picks, 1);
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
}
