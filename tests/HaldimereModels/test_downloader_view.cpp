// The downloader window offscreen: the recommendation, the list's order and memory advice, the
// size and speed texts, the status box in each state with its buttons, and renders of the
// window in light and dark colours for docs/screenshots.
#include "HaldimereModels/views/DownloaderView.h"

#include "HaldimereModels/app/HaldimereModelsApp.h"
#include "HaldimereModels/engine/Downloader.h"
#include "HaldimereModels/views/CatalogRow.h"

#include "FakeRelease.h"
#include "LocalHttpServer.h"
#include "WaitFor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>

namespace haldimere::downloader {
namespace {

namespace fs = std::filesystem;
using testing::FakeRelease;
using testing::LocalHttpServer;
using testing::ScopedEnvironment;
using testing::ScratchFolder;
using testing::waitFor;

// Builds a catalog entry whose rules-relevant fields (tier, best-for, default, size) are set by
// the caller. The licence and the 64-character third argument are filler. `_id` is set to the same
// id directly.
ListedModel entry(const std::string& id, std::optional<int> tier, std::optional<int> bestFor,
                  std::optional<bool> isDefault = std::nullopt, std::int64_t bytes = 1) {
    ListedModel model(id, "MIT", std::string(64, 'a'), bytes);
    model._id = id;
    model.tier = tier;
    model.bestFor = bestFor;
    model.isDefault = isDefault;
    return model;
}

TEST(DownloaderViewRules, RecommendedReleaseForThisComputer) {
    struct Case {
        const char* label;
        std::vector<ListedModel> catalog;
        std::uint64_t ram;
        std::optional<std::string> expected;
    };
    // Cases as traced: with 4 GB the cap is raised to 8, so a (best-for 8) fits. With 16 GB, b and
    // c tie at best-for 16 and b, listed first, wins. A tier above the cap excludes a release even
    // when its best-for fits. Entries without best-for are passed over, but a default entry is
    // taken even with tier 64 on an 8 GB computer. With nothing fitting and no default, or an
    // empty catalog, there is no recommendation.
    const std::vector<Case> cases = {
        {"the cap is at least 8", {entry("a", 8, 8), entry("b", 16, 16)}, 4, "a"},
        {"largest fitting best-for, first of equals",
         {entry("a", 8, 8), entry("b", 16, 16), entry("c", 16, 16)},
         16,
         "b"},
        {"a tier above the cap rules a release out",
         {entry("a", 32, 16), entry("b", 8, 8)},
         16,
         "b"},
        {"absent tier fits", {entry("a", std::nullopt, 16)}, 16, "a"},
        {"no best-for is never a candidate; the default is",
         {entry("a", 8, std::nullopt), entry("b", 64, std::nullopt, true)},
         16,
         "b"},
        {"default looked at whatever its tier",
         {entry("a", 64, 64), entry("b", 64, 32, true)},
         8,
         "b"},
        {"nothing fits and no default",
         {entry("a", 8, 32), entry("b", 8, std::nullopt, false)},
         16,
         std::nullopt},
        {"empty catalog", {}, 16, std::nullopt},
    };
    // The label names the failing case in the test output.
    for (const auto& c : cases)
        EXPECT_EQ(DownloaderView::recommendedID(c.catalog, c.ram), c.expected) << c.label;
}

TEST(DownloaderViewRules, SizeAndSpeedTexts) {
    // Sizes use decimal units. Below 1,000,000,000 bytes the value is shown in whole megabytes, so
    // 999,999,999 rounds to "1000 MB" and 289,598,797 to "290 MB". From 1,000,000,000 it is shown
    // in gigabytes with two decimals, so 4,567,000,000 becomes "4.57 GB". Negative sizes are
    // formatted, not rejected.
    const std::vector<std::pair<std::int64_t, QString>> sizes = {
        {0, "0 MB"},
        {-5'000'000, "-5 MB"},
        {999'999'999, "1000 MB"},
        {1'000'000'000, "1.00 GB"},
        {4'567'000'000, "4.57 GB"},
        {289'598'797, "290 MB"},
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(DownloaderView::size(bytes), text) << bytes;
    // Speeds below 1,000,000 B/s are shown in whole kilobytes: 999,499 rounds to 999 and 999,999
    // to 1000. From 1,000,000 they are shown in megabytes with one decimal, so 12,340,000 becomes
    // "12.3 MB/s".
    const std::vector<std::pair<double, QString>> speeds = {
        {0, "0 KB/s"},           {999'499, "999 KB/s"},     {999'999, "1000 KB/s"},
        {1'000'000, "1.0 MB/s"}, {12'340'000, "12.3 MB/s"},
    };
    for (const auto& [rate, text] : speeds)
        EXPECT_EQ(DownloaderView::speed(rate), text) << rate;
}

TEST(DownloaderViewRules, RowsSortByTierThenSizeAndSayWhatMemoryTheyNeed) {
    // This entry has no tier, no best-for and 5 bytes; only it gets a maker, so only its details
    // line names one.
    ListedModel noTier = entry("no-tier", std::nullopt, std::nullopt, std::nullopt, 5);
    noTier.maker = "Maker";
    const std::vector<ListedModel> catalog = {
        entry("big-8", 8, std::nullopt, std::nullopt, 900),
        entry("t16", 16, std::nullopt),
        entry("small-8", 8, std::nullopt, std::nullopt, 100),
        noTier,
        entry("zero", 0, std::nullopt, std::nullopt, 7),
        entry("small-8-twin", 8, std::nullopt, std::nullopt, 100)};
    std::vector<std::string> order;
    for (const auto& model : DownloaderView::rowOrder(catalog))
        order.push_back(model.id());
    // Rows go by tier, then by size: the tierless entry leads, followed by tier 0 and the tier-8
    // entries from smallest to largest, then tier 16. The two 100-byte tier-8 entries keep their
    // catalog order.
    EXPECT_EQ(order, (std::vector<std::string>{"no-tier", "zero", "small-8", "small-8-twin",
                                               "big-8", "t16"}));

    noTier.bytes = 1'234'000'000;
    // Without a tier the details still state 8 GB of memory. The size here has one decimal, unlike
    // size()'s two.
    EXPECT_EQ(CatalogRow::details(noTier), "Maker · 1.2 GB · needs 8 GB of memory");
    EXPECT_EQ(CatalogRow::memoryAdvice(noTier, 4),
              "This computer has 4 GB of memory; this model wants 8 GB.");
    // Advice appears only when the computer has less memory than the model wants; at exactly 8 GB
    // it is empty.
    EXPECT_EQ(CatalogRow::memoryAdvice(noTier, 8), "");
    EXPECT_EQ(CatalogRow::memoryAdvice(entry("zero", 0, std::nullopt), 0), "");
    EXPECT_EQ(CatalogRow::memoryAdvice(entry("t16", 16, std::nullopt), 8),
              "This computer has 8 GB of memory; this model wants 16 GB.");
}

TEST(DownloaderViewRules, InstallRequestsAreReadByTheBrokersExactRule) {
    using Kind = HaldimereModelsApp::Request::Kind;
    // 200 characters is the longest identifier accepted; the case with one more character is
    // ignored.
    const std::string longest(200, 'a');
    // Only this exact form is accepted: the lowercase scheme, the lowercase host "get", no user,
    // port, query or fragment, and exactly one path segment after it. Percent escapes, "..",
    // spaces, a trailing slash or an empty segment make a request ignored, never partly read.
    const std::vector<std::tuple<std::string, Kind, std::string>> cases = {
        {"haldimere-models://get/qwen3-0.6b-4bit", Kind::identifier, "qwen3-0.6b-4bit"},
        {"haldimere-models://get/Qwen2.5_0.5B-4bit", Kind::identifier, "Qwen2.5_0.5B-4bit"},
        {"haldimere-models://get/" + longest, Kind::identifier, longest},
        {"haldimere-models://get/" + longest + "a", Kind::ignored, ""},
        {"file://get/m-good", Kind::ignored, ""},
        {"other-scheme://get/qwen3-0.6b-4bit", Kind::ignored, ""},
        {"HALDIMERE-MODELS://get/m-good", Kind::ignored, ""},
        {"haldimere-models://evil@get:1/m-good?x#y", Kind::ignored, ""},
        {"haldimere-models://evil@get/m-good", Kind::ignored, ""},
        {"haldimere-models://get:1/m-good", Kind::ignored, ""},
        {"haldimere-models://get/m-good?x", Kind::ignored, ""},
        {"haldimere-models://get/m-good#y", Kind::ignored, ""},
        {"haldimere-models://get/a/b/last", Kind::ignored, ""},
        {"haldimere-models://get/last/", Kind::ignored, ""},
        {"haldimere-models://get/a%2F..", Kind::ignored, ""},
        {"haldimere-models://get/..", Kind::ignored, ""},
        {"haldimere-models://get/m good", Kind::ignored, ""},
        {"haldimere-models://GET/qwen3-0.6b-4bit", Kind::ignored, ""},
        {"haldimere-models://fetch/qwen3-0.6b-4bit", Kind::ignored, ""},
        {"haldimere-models://get", Kind::ignored, ""},
        {"haldimere-models://get/", Kind::ignored, ""},
        {"haldimere-models:get/x", Kind::ignored, ""},
        {"", Kind::ignored, ""},
    };
    for (const auto& [url, kind, identifier] : cases) {
        const auto request = HaldimereModelsApp::read(QString::fromStdString(url));
        EXPECT_EQ(request.kind, kind) << url;
        EXPECT_EQ(request.identifier, identifier) << url;
    }
}

// A window over a real engine whose hub is a loopback server.
class DownloaderWindowTest : public ::testing::Test {
  protected:
    DownloaderWindowTest() : data(std::string("XDG_DATA_HOME"), scratch.path().string()) {
        release.serveOn(server);
    }

    // Builds the whole app over a real engine, with 16 GB of memory unless stated. The callback
    // counts uses of the way back. The view is shown so that isVisible() reflects what a user
    // would see.
    std::unique_ptr<HaldimereModelsApp> makeApp(std::vector<ListedModel> catalog,
                                                std::uint64_t ram = 16) {
        Downloader::Settings settings;
        settings.catalog = std::move(catalog);
        settings.hub = *HubAddress::loopback(server.base());
        auto app =
            std::make_unique<HaldimereModelsApp>(std::move(settings), ram, [this] { ++wentBack; });
        app->view().show();
        return app;
    }

    // A missing child records a test failure naming the object, and the null result is still
    // returned.
    template <typename T> static T* find(QWidget& root, const QString& name) {
        auto* found = root.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }

    ScratchFolder scratch;
    ScopedEnvironment data;
    LocalHttpServer server;
    FakeRelease release;
    int wentBack = 0;
};

TEST_F(DownloaderWindowTest, StatusBoxFollowsTheInstallAndItsButtonsWork) {
    // Pieces of 2048 bytes every 50 ms keep the weights transfer running while the buttons are
    // clicked.
    server.throttle(release.serverPath("model.safetensors"), release.files[2].second, 2048,
                    std::chrono::milliseconds(50));
    auto app = makeApp({release.model});
    auto& view = app->view();
    auto* box = find<QWidget>(view, "statusBox");
    EXPECT_FALSE(box->isVisible());

    // Rows are named "row:" plus the release id.
    auto* row = find<QWidget>(view, "row:tiny-release");
    auto* download = find<QPushButton>(*row, "downloadButton");
    QTest::mouseClick(download, Qt::LeftButton);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(find<QLabel>(view, "statusName")->text(), "Tiny Test Model");
    EXPECT_TRUE(find<QProgressBar>(view, "progress")->isVisible());
    EXPECT_EQ(find<QLabel>(view, "rateLine")->text(), "Starting…");
    // Both figures are whole megabytes, so nothing received of a release this small reads "0 MB of
    // 0 MB".
    EXPECT_EQ(find<QLabel>(view, "amount")->text(), "0 MB of 0 MB");
    // While an install runs, its row's download button is disabled.
    EXPECT_FALSE(download->isEnabled());

    // Cancel hides the box at once; the files fetched so far stay.
    // The weights file is asked for only once the files before it are in place.
    ASSERT_TRUE(waitFor([&] {
        // The cancel is clicked only after bytes have arrived and the weights were requested, so
        // the earlier files are already on disk.
        return server.requests(release.serverPath("model.safetensors")) > 0 &&
               app->engine().received() > 0;
    }));
    QTest::mouseClick(find<QPushButton>(view, "cancelButton"), Qt::LeftButton);
    EXPECT_FALSE(box->isVisible());
    EXPECT_TRUE(download->isEnabled());
    EXPECT_TRUE(fs::exists(scratch.path() / "haldimere-group/Models/tiny-release/config.json"));

    // A failure shows its sentence; Try Again starts the same release once more.
    server.answer(release.serverPath("model.safetensors"), 500);
    QTest::mouseClick(download, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !app->engine().state().isBusy(); }));
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(find<QLabel>(view, "failureText")->text(),
              "The download server answered 500. Try again later.");
    release.serveOn(server);
    QTest::mouseClick(find<QPushButton>(view, "tryAgainButton"), Qt::LeftButton);
    // Try Again starts the install synchronously; the state is already downloading when the click
    // returns.
    EXPECT_EQ(app->engine().state().value, Downloader::State::Case::downloading);
    ASSERT_TRUE(waitFor([&] { return !app->engine().state().isBusy(); }));

    // Done: the row says Installed and the way back ends the downloader.
    EXPECT_TRUE(find<QLabel>(view, "doneText")->isVisible());
    // Once installed, the row swaps its download button for the installed label.
    EXPECT_FALSE(download->isVisible());
    EXPECT_TRUE(find<QWidget>(*row, "installedLabel")->isVisible());
    QTest::mouseClick(find<QPushButton>(view, "backButton"), Qt::LeftButton);
    // The back button runs the callback given to makeApp exactly once.
    EXPECT_EQ(wentBack, 1);
}

TEST_F(DownloaderWindowTest, InstallRequestsStartCatalogReleasesAndRefuseOthers) {
    // A second catalog entry shares the release's id, to show which of two equal ids an install
    // request picks.
    FakeRelease twin({{"config.json", "{}"}}, "tiny-release");
    twin.model.name = "Second of the same identifier";
    auto app = makeApp({release.model, twin.model});
    auto* notice = find<QLabel>(app->view(), "notice");

    // Both links pass the reading rule but name nothing the app will install, so a notice appears
    // and the engine stays idle.
    for (const char* refused : {"haldimere-models://get/not-listed", "haldimere-models://get/.x"}) {
        app->handle(refused);
        EXPECT_TRUE(notice->isVisible()) << refused;
        EXPECT_TRUE(notice->text().startsWith("There's no model called")) << refused;
        EXPECT_EQ(app->engine().state(), Downloader::State::idle()) << refused;
    }
    // Links outside the rule are ignored without a word.
    for (const char* ignored :
         {"haldimere-models://GET/tiny-release", "file://get/tiny-release",
          "haldimere-models://evil@get:1/tiny-release?x#y", "haldimere-models://get/..",
          "haldimere-models://get/tiny-release%2F..%2F..%2Fx"}) {
        // The notice is hidden first, so a notice left over from an earlier link cannot pass for a
        // new one.
        notice->hide();
        app->handle(ignored);
        EXPECT_FALSE(notice->isVisible()) << ignored;
        EXPECT_EQ(app->engine().state(), Downloader::State::idle()) << ignored;
    }

    app->handle("haldimere-models://get/tiny-release");
    EXPECT_FALSE(notice->isVisible());
    ASSERT_TRUE(app->engine().current());
    // Of two entries with the same id, the one listed first is started.
    EXPECT_EQ(app->engine().current()->name, release.model.name); // the first of the two
    ASSERT_TRUE(waitFor([&] { return !app->engine().state().isBusy(); }));
    EXPECT_EQ(app->engine().state().value, Downloader::State::Case::done);
}

TEST_F(DownloaderWindowTest, MemoryAdviceAndBadgeInTheList) {
    // With 4 GB of memory the cap is 8, so "small" (best-for 8) is recommended and "large"
    // (best-for 16) is not.
    auto app = makeApp(
        {entry("small", 8, 8), entry("large", 16, 16), entry("plain", std::nullopt, std::nullopt)},
        4);
    auto& view = app->view();
    EXPECT_EQ(view.recommendedID(), "small");
    EXPECT_NE(find<QWidget>(view, "row:small")->findChild<QLabel*>("recommendedBadge"), nullptr);
    EXPECT_EQ(find<QWidget>(view, "row:large")->findChild<QLabel*>("recommendedBadge"), nullptr);
    // "plain" has no tier yet gets the same 8 GB advice as "small", shown as the download button's
    // tooltip.
    for (const char* id : {"small", "plain"}) {
        auto* button =
            find<QWidget>(view, QString("row:") + id)->findChild<QPushButton*>("downloadButton");
        EXPECT_EQ(button->toolTip(), "This computer has 4 GB of memory; this model wants 8 GB.");
    }
    // The window opens at the view's fixed width.
    EXPECT_EQ(view.width(), DownloaderView::windowWidth);
}

// Renders the window with the shipped catalog in its main states into docs/screenshots.
class DownloaderScreenshots : public DownloaderWindowTest {
  protected:
    // Fusion is used for both renders, so the screenshots do not depend on the platform's own
    // style. Light takes Fusion's standard palette; dark sets each colour role by hand.
    static void usePalette(bool dark) {
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        if (!dark) {
            QApplication::setPalette(QApplication::style()->standardPalette());
            return;
        }
        QPalette palette;
        palette.setColor(QPalette::Window, QColor(40, 41, 43));
        palette.setColor(QPalette::WindowText, QColor(232, 232, 232));
        palette.setColor(QPalette::Base, QColor(30, 31, 33));
        palette.setColor(QPalette::AlternateBase, QColor(45, 46, 48));
        palette.setColor(QPalette::Text, QColor(232, 232, 232));
        palette.setColor(QPalette::Button, QColor(58, 59, 62));
        palette.setColor(QPalette::ButtonText, QColor(232, 232, 232));
        palette.setColor(QPalette::Highlight, QColor(115, 194, 158));
        palette.setColor(QPalette::HighlightedText, QColor(20, 20, 20));
        palette.setColor(QPalette::ToolTipBase, QColor(58, 59, 62));
        palette.setColor(QPalette::ToolTipText, QColor(232, 232, 232));
        palette.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
        palette.setColor(QPalette::Light, QColor(70, 71, 74));
        palette.setColor(QPalette::Mid, QColor(50, 51, 53));
        palette.setColor(QPalette::Dark, QColor(25, 25, 26));
        // Disabled text roles get a dimmer grey so that disabled buttons stand apart from enabled
        // ones in the dark render.
        for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            palette.setColor(QPalette::Disabled, role, QColor(120, 120, 122));
        palette.setColor(QPalette::Disabled, QPalette::Button, QColor(48, 49, 51));
        QApplication::setPalette(palette);
    }

    static void save(QWidget& view, const std::string& name) {
        // Pending events are processed first, so layout and painting are up to date before the
        // grab.
        QApplication::processEvents();
        // Written under the build folder; HALDIMERE_SCREENSHOT_DIR names another place (the
        // renders kept in docs/screenshots are made that way).
        const char* chosen = std::getenv("HALDIMERE_SCREENSHOT_DIR");
        const fs::path folder =
            chosen ? fs::path(chosen) : fs::path(HALDIMERE_BINARY_DIR) / "screenshots";
        // create_directories accepts a folder that already exists, so repeated runs overwrite the
        // renders.
        fs::create_directories(folder);
        // grab() paints the widget into a pixmap, which works offscreen.
        const QPixmap image = view.grab();
        EXPECT_TRUE(image.save(QString::fromStdString((folder / (name + ".png")).string())));
    }

    void render(bool dark) {
        usePalette(dark);
        const std::string suffix = dark ? "-dark" : "-light";
        std::vector<ListedModel> catalog = Downloader::bundledCatalog();
        // At least three releases are needed for the catalog, failed and downloading renders.
        ASSERT_GE(catalog.size(), 3U);
        // The first release is served from the fake files (its size shown stays the real one),
        // the second fails, the third stalls so that its progress can be set by hand.
        catalog[0].files = release.model.files;
        catalog[0].folderSha256 = release.model.folderSha256;
        catalog[0].repo = release.model.repo;
        catalog[0].revision = release.model.revision;
        const ListedModel& stalled = catalog[2];
        // With zero bytes of its 1 MiB body sent and the connection held open, the third release
        // stays in the downloading state indefinitely.
        server.stall("/" + *stalled.repo + "/resolve/" + *stalled.revision + "/" +
                         stalled.files->front().path,
                     std::string(1 << 20, 'x'), 0);

        auto app = makeApp(catalog, 16);
        auto& view = app->view();
        save(view, "downloader-catalog" + suffix);

        auto now = RateEstimate::Clock::time_point{};
        app->engine().setClock([&] { return now; });
        app->handle(QString::fromStdString("haldimere-models://get/" + stalled.id()));
        // A first sample at t = 0 makes the next call produce a rate.
        app->engine().progressed(0);
        now += std::chrono::seconds(4);
        // 40% of the total over 4 s gives a rate of a tenth of the total per second. That leaves
        // 60%, about 6 s, for the time-left text.
        app->engine().progressed(stalled.bytes * 2 / 5);
        save(view, "downloader-downloading" + suffix);
        // Cancelling returns the engine to idle, so the next request is accepted.
        app->engine().cancel();

        // The second release's files have no route on the loopback server, which answers 404, so
        // the install ends failed.
        app->handle(QString::fromStdString("haldimere-models://get/" + catalog[1].id()));
        ASSERT_TRUE(waitFor([&] { return !app->engine().state().isBusy(); }));
        save(view, "downloader-failed" + suffix);

        app->handle(QString::fromStdString("haldimere-models://get/" + catalog[0].id()));
        ASSERT_TRUE(waitFor([&] { return !app->engine().state().isBusy(); }));
        EXPECT_EQ(app->engine().state().value, Downloader::State::Case::done);
        save(view, "downloader-done" + suffix);
    }
};

TEST_F(DownloaderScreenshots, Light) {
    render(false);
}

TEST_F(DownloaderScreenshots, Dark) {
    render(true);
}

} // namespace
} // namespace haldimere::downloader
