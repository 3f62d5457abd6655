// The main window and the program's commands: the placeholder and the New matter alert, the
// model chip, the sheets opened by buttons, menu items and notifications, the notice bar, the
// export of the session record, and the window itself.
#include "Haldimere/app/HaldimereApp.h"
#include "Haldimere/views/ContentView.h"
#include "Haldimere/views/ModelChip.h"
#include "Haldimere/views/Notifications.h"

#include "AppModelTestAccess.h"
#include "AppModelTesting.h"
#include "WindowRenders.h"

#include "HaldimereCore/records/SessionRecord.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;

namespace {

PrivacyView::Probe noProbe() {
    return [](double) { return std::vector<ConnectionAttempt>{}; };
}

struct Window {
    World world;
    HaldimereApp program{world.options(), noProbe()};
    AppModel& app = program.app();
    ContentView& view = program.window();

    Window() {
        program.show();
        QCoreApplication::processEvents();
    }
    QDialog* naming() { return view.findChild<QDialog*>("newMatterDialog"); }
};

} // namespace

TEST(ModelChip, SaysWhatTheModelIsDoing) {
    ListedModel listed("Qwen3 0.6B", "Apache 2.0", std::string(64, 'a'), 1);
    struct Case {
        ModelState state;
        QString title;
        bool badge;
    };
    const Case cases[] = {
        {ModelState::checking(0.427), "Checking model 42%", false},
        {ModelState::checking(1.0), "Checking model 100%", false},
        {ModelState::loading("Qwen3 0.6B"), "Loading Qwen3 0.6B", false},
        {ModelState::ready({"qwen", std::string(64, 'a'), 1, listed}), "Qwen3 0.6B", false},
        {ModelState::ready({"my-folder", std::string(64, 'c'), 1, std::nullopt}), "my-folder",
         true},
        {ModelState::failed("Anything at all."), "Model problem", false},
        {ModelState::none(), "Choose a model", false},
    };
    for (const Case& c : cases) {
        ModelChip chip;
        chip.setState(c.state);
        EXPECT_EQ(chip.text(), c.title);
        EXPECT_EQ(ModelChip::showsUnlistedBadge(c.state), c.badge);
    }
}

TEST(MainWindow, PlaceholderAndNewMatterAlert) {
    Window window;
    EXPECT_EQ(window.view.windowTitle(), "Haldimere");
    EXPECT_EQ(window.view.size(), QSize(1240, 780));
    EXPECT_EQ(window.view.minimumSize(), QSize(900, 600));
    auto* empty = window.view.findChild<QWidget*>("emptyLibrary");
    ASSERT_TRUE(empty->isVisible());
    window.view.findChild<QPushButton*>("emptyNewMatter")->click();
    ASSERT_TRUE(window.naming()->isVisible());
    auto* field = window.naming()->findChild<QLineEdit*>("newMatterName");
    EXPECT_EQ(field->placeholderText(), "Name, e.g. Maple Dental lease");

    struct Case {
        const char* typed;
        const char* button;
        std::size_t matters;
    };
    const Case cases[] = {
        {"   ", "createMatter", 0},
        {"Maple Dental lease", "cancelMatter", 0},
        {"Maple Dental lease", "createMatter", 1},
    };
    for (const Case& c : cases) {
        window.view.showNaming();
        QTest::keyClicks(field, c.typed);
        window.naming()->findChild<QPushButton*>(c.button)->click();
        EXPECT_FALSE(window.naming()->isVisible());
        EXPECT_TRUE(field->text().isEmpty());
        EXPECT_EQ(window.app.matters().size(), c.matters) << c.typed << " " << c.button;
    }
    EXPECT_EQ(window.app.selected(), window.app.matters().front().id);
    EXPECT_FALSE(empty->isVisible());
    EXPECT_TRUE(window.view.windowTitle().startsWith("Maple Dental lease"));
}

TEST(MainWindow, SheetsOpenFromButtonsMenusAndNotifications) {
    Window window;
    using Sheet = ContentView::ActiveSheet;
    auto openWith = [&](const std::function<void()>& action) {
        action();
        waitUntil([&] { return window.view.sheet().has_value(); });
        std::optional<Sheet> shown = window.view.sheet();
        if (shown)
            window.view.findChild<QDialog*>(shown == Sheet::privacy ? "privacyView" : "modelSheet")
                ->accept();
        QCoreApplication::processEvents();
        return shown;
    };
    EXPECT_EQ(openWith([&] { window.view.findChild<ModelChip*>("modelChip")->click(); }),
              Sheet::model);
    EXPECT_EQ(openWith([&] { window.view.findChild<QToolButton*>("privacyButton")->click(); }),
              Sheet::privacy);
    EXPECT_EQ(openWith([&] { window.program.commands().privacyAction()->trigger(); }),
              Sheet::privacy);
    EXPECT_EQ(openWith([] { Notifications::center().post(Notifications::showModelName); }),
              Sheet::model);
    EXPECT_FALSE(window.view.sheet());

    // The Help menu offers the privacy item; the Window menu's item posts nothing.
    QStringList menus;
    for (QAction* menu : window.view.menuBar()->actions())
        menus << menu->text();
    EXPECT_EQ(menus, QStringList({"&File", "&Window", "&Help"}));
    QSignalSpy posted(&Notifications::center(), &Notifications::posted);
    QTest::keyClick(&window.view, Qt::Key_0, Qt::ControlModifier);
    QTest::qWait(600);
    EXPECT_EQ(posted.count(), 0);
}

TEST(MainWindow, CommandsPostOnTheNextTurnOrAfterBringingTheWindowBack) {
    Window window;
    QTest::keyClick(&window.view, Qt::Key_N, Qt::ControlModifier);
    // Never inside the command itself.
    EXPECT_FALSE(window.naming()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return window.naming()->isVisible(); }));
    window.naming()->reject();

    window.view.hide();
    auto started = std::chrono::steady_clock::now();
    window.program.commands().newMatterAction()->trigger();
    EXPECT_TRUE(window.view.isVisible());
    ASSERT_TRUE(waitUntil([&] { return window.naming()->isVisible(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(390));
}

TEST(MainWindow, NoticeBarShowsReplacesAndCloses) {
    Window window;
    auto* bar = window.view.findChild<QWidget*>("noticeBar");
    EXPECT_FALSE(bar->isVisible());
    window.app.setNotice("First line\nSecond line");
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->findChild<QLabel*>("noticeText")->text(), "First line\nSecond line");
    EXPECT_LE(bar->width(), 640);
    EXPECT_EQ(bar->x() * 2 + bar->width(), window.view.centralWidget()->width());
    EXPECT_EQ(bar->geometry().bottom(), window.view.centralWidget()->height() - 1);
    window.app.setNotice("Replaced");
    EXPECT_EQ(bar->findChild<QLabel*>("noticeText")->text(), "Replaced");
    bar->findChild<QToolButton*>("closeNotice")->click();
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(window.app.notice());
}

TEST(MainWindow, ExportFollowsTheSelectionAndWritesTheRecord) {
    Window window;
    QAction* exportCommand = window.program.commands().exportAction();
    EXPECT_FALSE(exportCommand->isEnabled());
    QSignalSpy posted(&Notifications::center(), &Notifications::posted);
    QTest::keyClick(&window.view, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::qWait(100);
    EXPECT_EQ(posted.count(), 0);

    window.app.newMatter("Export me");
    EXPECT_TRUE(exportCommand->isEnabled());
    QTest::keyClick(&window.view, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        dialog = window.view.findChild<QFileDialog*>("exportDialog");
        return dialog && dialog->isVisible();
    }));
    EXPECT_EQ(dialog->selectedFiles().value(0).section('/', -1), "haldimere-session-record.json");
    // Nothing is built or logged before a place is chosen, so a cancel changes nothing.
    const auto logged = window.app.store()->log();
    dialog->reject();
    EXPECT_EQ(window.app.store()->log().size(), logged.size());
    EXPECT_FALSE(window.view.exportDoc());

    // The record is written exactly as built, and verifies; the log gains its entry.
    std::filesystem::path target = window.world.folder.path() / "record.json";
    window.view.saveRecord(QString::fromStdString(target.string()));
    RecordDocument written = RecordDocument::read(QString::fromStdString(target.string()));
    EXPECT_EQ(written.data, window.view.exportDoc()->data);
    EXPECT_TRUE(SessionRecord::fromJSON(written.data.toStdString()).verifySignature());
    EXPECT_EQ(window.app.store()->log().back().kind, "exported");

    // A save that fails, and a record that cannot be built, land in the notice.
    window.view.saveRecord("/proc/no-such-folder/record.json");
    ASSERT_TRUE(window.app.notice());
    EXPECT_TRUE(window.app.notice()->starts_with("Couldn't save the session record"));
    AppModelTestAccess::setMatters(window.app, {});
    window.app.setSelected("no-such-matter");
    window.app.setNotice(std::nullopt);
    window.view.exportRecord();
    EXPECT_EQ(window.app.notice(), "That matter no longer exists.");
    // No dialog opens for a record that cannot be made.
    QTest::qWait(100);
    for (auto* shown : window.view.findChildren<QFileDialog*>("exportDialog"))
        EXPECT_FALSE(shown->isVisible());
}

// The real program's exit on close is covered end to end; here, that nothing keeps it alive.
TEST(MainWindow, ClosingTheWindowEndsTheProgram) {
    Window window;
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
    EXPECT_TRUE(window.view.testAttribute(Qt::WA_QuitOnClose));
    window.view.close();
    EXPECT_FALSE(window.view.isVisible());
}

TEST(MainWindow, Renders) {
    World world;
    auto options = world.options();
    options.catalog = ":/Models.json";
    HaldimereApp program(options, noProbe());
    desktop::testing::renderLightAndDark("main-window-empty", [&] {
        auto view = std::make_unique<ContentView>(program.app(), noProbe());
        view->resize(1240, 780);
        return view;
    });
    desktop::testing::renderLightAndDark(
        "new-matter-alert",
        [&] {
            auto view = std::make_unique<ContentView>(program.app(), noProbe());
            view->resize(1240, 780);
            return view;
        },
        [](QWidget& view) {
            static_cast<ContentView&>(view).showNaming();
            QTest::keyClicks(view.findChild<QLineEdit*>("newMatterName"), "Maple Dental lease");
        },
        "newMatterDialog");
    program.app().newMatter("Maple Dental lease");
    const ListedModel& first = program.app().listed().front();
    AppModelTestAccess::setModel(
        program.app(), ModelState::ready({first.id(), first.folderSha256, first.bytes, first}));
    program.app().setNotice("2 documents added. scan.pdf has no text layer: it was skipped.");
    desktop::testing::renderLightAndDark("main-window-matter", [&] {
        auto view = std::make_unique<ContentView>(program.app(), noProbe());
        view->resize(1240, 780);
        return view;
    });
}
