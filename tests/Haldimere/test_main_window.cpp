// The main window and the program's commands: the placeholder and the New matter alert, the
// model chip, the sheets opened by buttons, menu items and notifications, the notice bar, the
// export of the session record, and the window itself.
#include "Haldimere/app/HaldimereApp.h"
#include "Haldimere/views/ContentView.h"
#include "Haldimere/views/MattersSidebar.h"
#include "Haldimere/views/MereColor.h"
#include "Haldimere/views/ModelChip.h"
#include "Haldimere/views/Notifications.h"
#include "Haldimere/views/ScreenFit.h"
#include "Haldimere/views/SheetFrame.h"

#include "AppModelTestAccess.h"
#include "AppModelTesting.h"
#include "ViewSamples.h"
#include "WindowRenders.h"

#include "HaldimereCore/records/SessionRecord.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <gtest/gtest.h>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;

namespace {

// Returns a probe that reports no connection attempts whatever time it is given, so the privacy
// view has nothing to list.
PrivacyView::Probe noProbe() {
    return [](double) { return std::vector<ConnectionAttempt>{}; };
}

// Owns a full program over a throwaway world; app and view are references into the program, so
// they are valid only while it lives and are declared after it so they bind once it is built.
struct Window {
    World world;
    HaldimereApp program{world.options(), noProbe()};
    AppModel& app = program.app();
    ContentView& view = program.window();

    // Processing events lets the show and the first layout finish before any test inspects
    // visibility or geometry.
    Window() {
        program.show();
        QCoreApplication::processEvents();
    }
    QDialog* naming() { return view.findChild<QDialog*>("newMatterDialog"); }
};

} // namespace

// A check at 0.427 reads 42%, so the fraction is truncated rather than rounded; a ready model
// shows its catalogue name when listed, otherwise its folder name with the unlisted badge, and a
// failure shows a fixed title whatever its message.
TEST(ModelChip, SaysWhatTheModelIsDoing) {
    // Its 64-character value is the same as the first ready case's, the case expected to show the
    // listed name.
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

// The window opens at 1240 × 780 with a 900 × 600 minimum and the empty-library placeholder, whose
// button opens the naming alert.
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
    // The matter count is cumulative over one window: a blank name and a cancel both leave zero,
    // and only the last case creates the matter.
    const Case cases[] = {
        {"   ", "createMatter", 0},
        {"Maple Dental lease", "cancelMatter", 0},
        {"Maple Dental lease", "createMatter", 1},
    };
    for (const Case& c : cases) {
        // The previous case's button closed the alert, so it is reopened; the field is expected
        // empty each time, so nothing typed carries over.
        window.view.showNaming();
        QTest::keyClicks(field, c.typed);
        window.naming()->findChild<QPushButton*>(c.button)->click();
        EXPECT_FALSE(window.naming()->isVisible());
        EXPECT_TRUE(field->text().isEmpty());
        EXPECT_EQ(window.app.matters().size(), c.matters) << c.typed << " " << c.button;
    }
    EXPECT_EQ(window.app.selected(), window.app.matters().front().id);
    EXPECT_FALSE(empty->isVisible());
    // Once a matter exists it is selected, the placeholder hides and the window title begins with
    // the matter's name.
    EXPECT_TRUE(window.view.windowTitle().startsWith("Maple Dental lease"));
}

TEST(MainWindow, SheetsOpenFromButtonsMenusAndNotifications) {
    Window window;
    using Sheet = ContentView::ActiveSheet;
    // Runs one opener, waits for a sheet, accepts whichever dialog is up and returns which sheet
    // it was, or nothing on timeout, so a sheet that never opens fails the comparison rather than
    // aborting.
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
    // A posted showModelName notification opens the model sheet just as the chip does.
    EXPECT_EQ(openWith([] { Notifications::center().post(Notifications::showModelName); }),
              Sheet::model);
    EXPECT_FALSE(window.view.sheet());

    // The Help menu offers the privacy item; the Window menu's item posts nothing.
    QStringList menus;
    for (QAction* menu : window.view.menuBar()->actions())
        menus << menu->text();
    EXPECT_EQ(menus, QStringList({"&File", "&Window", "&Help"}));
    QSignalSpy posted(&Notifications::center(), &Notifications::posted);
    // Waits 600 ms so that a post delivered on a later turn would still be counted; none may
    // arrive.
    QTest::keyClick(&window.view, Qt::Key_0, Qt::ControlModifier);
    QTest::qWait(600);
    EXPECT_EQ(posted.count(), 0);
}

// Commands never act synchronously: the alert is not visible when the shortcut returns, only after
// a later turn of the event loop.
TEST(MainWindow, CommandsPostOnTheNextTurnOrAfterBringingTheWindowBack) {
    Window window;
    QTest::keyClick(&window.view, Qt::Key_N, Qt::ControlModifier);
    // Never inside the command itself.
    EXPECT_FALSE(window.naming()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return window.naming()->isVisible(); }));
    window.naming()->reject();

    // With the window hidden, the command first shows it again and the alert follows no sooner
    // than about 390 ms after the trigger.
    window.view.hide();
    auto started = std::chrono::steady_clock::now();
    window.program.commands().newMatterAction()->trigger();
    EXPECT_TRUE(window.view.isVisible());
    ASSERT_TRUE(waitUntil([&] { return window.naming()->isVisible(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(390));
}

// One notice at a time: showing, replacing the text, and closing, which also clears the notice
// held by the model.
TEST(MainWindow, NoticeBarShowsReplacesAndCloses) {
    Window window;
    auto* bar = window.view.findChild<QWidget*>("noticeBar");
    EXPECT_FALSE(bar->isVisible());
    window.app.setNotice("First line\nSecond line");
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->findChild<QLabel*>("noticeText")->text(), "First line\nSecond line");
    // The panel is centred and at most 640 wide; the bar takes its own room at the bottom, so the
    // matter view (and its question field) ends above it instead of behind it.
    QWidget* panel = bar->findChild<QWidget*>("noticePanel");
    QApplication::processEvents();
    EXPECT_LE(panel->width(), 640);
    EXPECT_NEAR(bar->mapTo(window.view.centralWidget(), panel->geometry().center()).x(),
                window.view.centralWidget()->width() / 2, 1);
    // QRect::bottom is top + height − 1, so the bar ends on the central widget's last row, and the
    // split must end above the bar's first row.
    EXPECT_EQ(bar->geometry().bottom(), window.view.centralWidget()->height() - 1);
    EXPECT_LE(window.view.findChild<QWidget*>("split")->geometry().bottom(), bar->y() - 1);
    window.app.setNotice("Replaced");
    EXPECT_EQ(bar->findChild<QLabel*>("noticeText")->text(), "Replaced");
    bar->findChild<QToolButton*>("closeNotice")->click();
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(window.app.notice());
}

// The opened window and its minimum must fit the screen's available room.
TEST(MainWindow, OpensAtTheDesignedSizeWhereTheScreenHasRoomAndShrinksWhereNot) {
    Window window;
    const QSize room = ScreenFit::room(&window.view);
    EXPECT_LE(window.view.width(), room.width());
    EXPECT_LE(window.view.height(), room.height());
    EXPECT_LE(window.view.minimumWidth(), room.width());
    EXPECT_LE(window.view.minimumHeight(), room.height());

    // Rooms of a 1366 × 768 screen (less a panel), a tall narrow one and a large one.
    struct Case {
        QSize room, size, minimum;
    };
    const Case cases[] = {
        {{1350, 692}, {1240, 692}, {900, 600}},
        {{1366, 560}, {1240, 560}, {900, 560}},
        {{800, 1200}, {800, 780}, {800, 600}},
        {{1904, 1032}, {1240, 780}, {900, 600}},
    };
    for (const Case& c : cases) {
        // fitted takes the smaller of size and room in each dimension: in a 1350 × 692 room, 1240
        // × 780 becomes 1240 × 692 while 900 × 600 is untouched; in an 800 × 1200 room both widths
        // drop to 800.
        EXPECT_EQ(ScreenFit::fitted(HaldimereApp::defaultSize, c.room), c.size);
        EXPECT_EQ(ScreenFit::fitted(HaldimereApp::minimumSize, c.room), c.minimum);
    }
}

// Each font is set before a fresh window is built, so every measure is taken from that font; the
// original font is restored afterwards for later tests.
TEST(MainWindow, EverySizeFollowsTheApplicationFont) {
    const QFont saved = QApplication::font();
    QFont serif(QStringLiteral("DejaVu Serif"));
    serif.setPointSizeF(9.75);
    QFont pixels = saved;
    pixels.setPixelSize(20);
    QFont large = saved;
    large.setPointSizeF(saved.pointSizeF() * 1.5);
    for (const QFont& body : {saved, large, serif, pixels}) {
        QApplication::setFont(body);
        Window window;
        window.app.newMatter("Maple Dental lease");
        QApplication::processEvents();
        const int bodyPixels = QFontInfo(body).pixelSize();
        SCOPED_TRACE(body.toString().toStdString());

        // The toolbar's items share one size, the callout's (12 of the body's 13).
        auto* toolbar = window.view.findChild<QToolBar*>("toolbar");
        std::vector<QWidget*> items = {window.view.findChild<QWidget*>("modelChip"),
                                       window.view.findChild<QWidget*>("privacyButton")};
        // The export button is found by its text, so with the chip and the privacy button exactly
        // three items are expected.
        for (QToolButton* button : toolbar->findChildren<QToolButton*>())
            if (button->text() == "Export Session Record") items.push_back(button);
        ASSERT_EQ(items.size(), 3u);
        for (QWidget* item : items) {
            EXPECT_EQ(QFontInfo(item->font()).family(), QFontInfo(body).family());
            // Toolbar text is 12/13 of the body size within a pixel: a 20 px body gives about
            // 18.5, so 18 or 19 passes.
            EXPECT_NEAR(QFontInfo(item->font()).pixelSize(), bodyPixels * 12.0 / 13.0, 1.0)
                << item->objectName().toStdString();
        }
        // The body text is the application font itself; text-bound measures keep their
        // proportion to it.
        auto* field = window.view.findChild<QWidget*>("questionField");
        EXPECT_EQ(QFontInfo(field->font()).pixelSize(), bodyPixels);
        // The panel's 260 px scales with the body: a 20 px body makes it 400 px.
        EXPECT_NEAR(window.view.findChild<QWidget*>("documentsPanel")->width(),
                    260.0 * bodyPixels / 13.0, 1.0);
        auto* chip = window.view.findChild<QWidget*>("modelChip");
        EXPECT_GE(chip->height(), QFontMetrics(chip->font()).height());
    }
    QApplication::setFont(saved);
}

// Whatever palette the desktop applies, the program rewrites Highlight and Link to its accent for
// that palette, including in widgets outside the window.
TEST(MainWindow, AccentRunsThroughTheApplicationPaletteInBothAppearances) {
    const QPalette saved = QApplication::palette();
    {
        Window window;
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(43, 43, 45));
        dark.setColor(QPalette::WindowText, QColor(236, 236, 236));
        dark.setColor(QPalette::Highlight, QColor(48, 140, 198));
        dark.setColor(QPalette::ToolTipBase, QColor(255, 255, 220));
        // As the desktop switches (light, dark, back), menus, selections, progress bars and
        // tooltips, which are not children of the window, follow.
        const QPalette light = QApplication::style()->standardPalette();
        // Palettes are copied into locals so the loop's pointers refer to fixed objects while the
        // application palette keeps changing.
        const QPalette shaded = dark;
        const QPalette before = saved;
        for (const QPalette* desktop : {&light, &shaded, &before}) {
            QApplication::setPalette(*desktop);
            QApplication::processEvents();
            const QPalette now = QApplication::palette();
            EXPECT_EQ(now.color(QPalette::Highlight), MereColor::forPalette(*desktop));
            EXPECT_EQ(now.color(QPalette::Link), MereColor::forPalette(*desktop));
            EXPECT_EQ(QToolTip::palette().color(QPalette::ToolTipBase),
                      now.color(QPalette::Window));
            // A fresh top-level menu shows that the accent reaches widgets that are not children
            // of the window.
            QMenu menu;
            EXPECT_EQ(menu.palette().color(QPalette::Highlight), MereColor::forPalette(*desktop));
        }
    }
    QApplication::setPalette(saved);
}

// Export follows the selection: without a matter the command is disabled and its shortcut posts
// nothing.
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
    // section('/', -1) keeps the last path component, the suggested file name.
    EXPECT_EQ(dialog->selectedFiles().value(0).section('/', -1), "haldimere-session-record.json");
    // Nothing is built or logged before a place is chosen, so a cancel changes nothing.
    const auto logged = window.app.store()->log();
    dialog->reject();
    EXPECT_EQ(window.app.store()->log().size(), logged.size());
    EXPECT_FALSE(window.view.exportDoc());

    // The record is written exactly as built, and verifies; the log gains its entry.
    std::filesystem::path target = window.world.folder.path() / "record.json";
    // Calls saveRecord directly, bypassing the dialog; the bytes on disk must equal the built
    // record exactly for its signature to verify.
    window.view.saveRecord(QString::fromStdString(target.string()));
    RecordDocument written = RecordDocument::read(QString::fromStdString(target.string()));
    EXPECT_EQ(written.data, window.view.exportDoc()->data);
    EXPECT_TRUE(SessionRecord::fromJSON(written.data.toStdString()).verifySignature());
    EXPECT_EQ(window.app.store()->log().back().kind, "exported");

    // A save that fails, and a record that cannot be built, land in the notice.
    window.view.saveRecord("/proc/no-such-folder/record.json");
    ASSERT_TRUE(window.app.notice());
    EXPECT_TRUE(window.app.notice()->starts_with("Couldn't save the session record"));
    // Removes every matter while an unknown id stays selected, and clears the notice so the check
    // below sees only what exportRecord sets.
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

// Create and Cancel carry the accept and reject roles and Create is the default, so Return creates
// and Escape cancels without clicking.
TEST(MainWindow, AlertsUseTheButtonBoxEscapeCancelsAndReturnCreates) {
    Window window;
    window.view.showNaming();
    auto* box = window.naming()->findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    auto* create = window.naming()->findChild<QPushButton*>("createMatter");
    auto* cancel = window.naming()->findChild<QPushButton*>("cancelMatter");
    EXPECT_EQ(box->buttonRole(create), QDialogButtonBox::AcceptRole);
    EXPECT_EQ(box->buttonRole(cancel), QDialogButtonBox::RejectRole);
    EXPECT_TRUE(create->isDefault());

    auto* field = window.naming()->findChild<QLineEdit*>("newMatterName");
    QTest::keyClicks(field, "Typed then escaped");
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(window.naming()->isVisible());
    EXPECT_TRUE(window.app.matters().empty());
    // Reopening after Escape must show an empty field, so typed text never leaks into the next
    // alert.
    window.view.showNaming();
    EXPECT_TRUE(field->text().isEmpty());
    QTest::keyClicks(field, "Maple Dental lease");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_FALSE(window.naming()->isVisible());
    ASSERT_EQ(window.app.matters().size(), 1u);
    EXPECT_EQ(window.app.matters().front().name, "Maple Dental lease");
}

// Every sheet and alert of the window is a window-modal dialog over it, without minimise or
// maximise.
TEST(MainWindow, SheetsAndAlertsAreWindowModalWithoutMinimiseOrMaximise) {
    Window window;
    // A matter must exist for the sidebar's rename and delete alerts.
    window.app.newMatter("Lease");
    // Each dialog is checked, then rejected with events processed so the next one opens on its
    // own; CustomizeWindowHint is what makes the window manager honour the reduced set of
    // title-bar buttons.
    auto checked = [&](QDialog* dialog, const char* name) {
        ASSERT_NE(dialog, nullptr) << name;
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal) << name;
        EXPECT_EQ(dialog->parentWidget()->window(), &window.view) << name;
        const Qt::WindowFlags flags = dialog->windowFlags();
        EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)) << name;
        EXPECT_TRUE(flags & Qt::CustomizeWindowHint) << name;
        EXPECT_TRUE(flags & Qt::WindowCloseButtonHint) << name;
        dialog->reject();
        QCoreApplication::processEvents();
    };
    window.view.showSheet(ContentView::ActiveSheet::model);
    checked(window.view.findChild<QDialog*>("modelSheet"), "model");
    window.view.showSheet(ContentView::ActiveSheet::privacy);
    checked(window.view.findChild<QDialog*>("privacyView"), "privacy");
    window.view.showNaming();
    checked(window.naming(), "new matter");
    auto* sidebar = window.view.findChild<MattersSidebar*>();
    sidebar->beginRename(window.app.matters().front());
    checked(sidebar->renameAlert(), "rename");
    sidebar->beginDelete(window.app.matters().front());
    checked(sidebar->deleteConfirmation(), "delete");
}

// A sheet is centred on the window that owns it and kept on that window's screen.
TEST(SheetFrame, CentresOnTheOwnerAndStaysOnItsScreen) {
    // Sheets must lie inside the screen's available area, and be centred within 2 px on their
    // owner when the owner is fully on screen.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const struct {
        const char* where;
        QRect owner;
        bool centred; // else only kept on the screen
    } cases[] = {
        {"middle", QRect(screen.center() - QPoint(250, 200), QSize(500, 400)), true},
        {"top left", QRect(screen.topLeft(), QSize(500, 400)), true},
        {"over the right edge", QRect(screen.right() - 150, screen.top() + 20, 400, 300), false},
    };
    for (const auto& c : cases) {
        QWidget owner;
        owner.setGeometry(c.owner);
        owner.show();
        QDialog sheet(&owner);
        SheetFrame::attach(sheet);
        sheet.resize(300, 200);
        sheet.show();
        QCoreApplication::processEvents();
        EXPECT_TRUE(screen.contains(sheet.geometry())) << c.where;
        if (c.centred) {
            EXPECT_LE((sheet.geometry().center() - owner.geometry().center()).manhattanLength(), 2)
                << c.where;
        }
    }
}

// When a sheet closes the question field takes the keyboard back; without a field that can take
// it, the keyboard never stays on the model chip, where a Space would open its sheet again.
TEST(MainWindow, ClosingASheetGivesTheKeyboardToTheQuestionFieldNeverToTheChip) {
    struct Case {
        const char* state;
        bool ready;
        const char* focus;
    };
    // With a ready model and documents the question field takes the keyboard; without a model the
    // matter list does.
    const Case cases[] = {
        {"a ready model", true, "questionField"},
        {"no model", false, "matterList"},
    };
    for (const Case& c : cases) {
        Window window;
        window.app.newMatter("Lease");
        if (c.ready) {
            // Both the ready state and the documents are set, so the question field is able to
            // take focus.
            AppModelTestAccess::setModel(window.app, readyModel());
            window.app.setDocuments(leaseDocuments());
        }
        // The window must be active, or focus changes are not tracked at all.
        window.view.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window.view));
        auto* chip = window.view.findChild<ModelChip*>("modelChip");
        // The window's focus widget is what gets the keyboard once the window manager makes the
        // window active again, which the offscreen platform does not do by itself.
        auto backToTheWindow = [&] { QCoreApplication::processEvents(); };
        // A click opens the sheet without taking the keyboard.
        QTest::mouseClick(chip, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return window.view.sheet().has_value(); })) << c.state;
        window.view.findChild<QDialog*>("modelSheet")->reject();
        backToTheWindow();
        ASSERT_NE(window.view.focusWidget(), nullptr) << c.state;
        EXPECT_NE(window.view.focusWidget(), chip) << c.state;
        // Only the ready case names the widget after a click; the other only requires that focus
        // left the chip.
        if (c.ready) {
            EXPECT_EQ(window.view.focusWidget()->objectName(), c.focus);
        }

        // Reached by Tab and opened with Space, the chip does not keep the keyboard either.
        chip->setFocus(Qt::TabFocusReason);
        QTest::keyClick(chip, Qt::Key_Space);
        ASSERT_TRUE(waitUntil([&] { return window.view.sheet().has_value(); })) << c.state;
        QDialog* shown = nullptr;
        // Earlier sheet instances may still exist hidden, so the visible one is the sheet just
        // opened.
        for (QDialog* sheet : window.view.findChildren<QDialog*>("modelSheet"))
            if (sheet->isVisible()) shown = sheet;
        ASSERT_NE(shown, nullptr);
        QTest::keyClick(shown, Qt::Key_Escape);
        backToTheWindow();
        ASSERT_NE(window.view.focusWidget(), nullptr) << c.state;
        EXPECT_EQ(window.view.focusWidget()->objectName(), c.focus) << c.state;
        // Space on whatever took the keyboard must not reopen the sheet, as it would if focus had
        // returned to the chip.
        QTest::keyClick(window.view.focusWidget(), Qt::Key_Space);
        QCoreApplication::processEvents();
        EXPECT_FALSE(window.view.sheet()) << c.state;
    }
}

TEST(MainWindow, TabReachesEveryToolbarControl) {
    Window window;
    window.app.newMatter("Lease");
    window.view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window.view));
    // The export button appears only once a matter exists, so the test waits for it before
    // tabbing.
    ASSERT_TRUE(waitUntil([&] {
        auto* button = window.view.findChild<QWidget*>("exportButton");
        return button && button->isVisible();
    }));
    window.view.findChild<QWidget*>("matterList")->setFocus(Qt::TabFocusReason);
    QStringList reached;
    // Thirty Tab presses is enough to go round the whole focus chain; the reached names are
    // printed when a control is missing.
    for (int i = 0; i < 30; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached << QApplication::focusWidget()->objectName();
    }
    for (const char* control : {"exportButton", "modelChip", "privacyButton"})
        EXPECT_TRUE(reached.contains(control)) << control << " " << reached.join(' ').toStdString();
}

TEST(Commands, StandardShortcutsKeepTheUsualKeyBesidesTheDesktops) {
    const QKeySequence ctrlQ(Qt::CTRL | Qt::Key_Q);
    const QKeySequence altF4(Qt::ALT | Qt::Key_F4);
    struct Case {
        QList<QKeySequence> standard;
        QList<QKeySequence> result;
    };
    // withFallback keeps the desktop's standard keys and appends the fallback only when it is
    // absent: none gives Ctrl+Q, Ctrl+Q stays as it is, and Alt+F4 becomes Alt+F4 then Ctrl+Q.
    const Case cases[] = {
        {{}, {ctrlQ}},
        {{ctrlQ}, {ctrlQ}},
        {{altF4}, {altF4, ctrlQ}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HaldimereCommands::withFallback(c.standard, ctrlQ), c.result);

    Window window;
    EXPECT_TRUE(window.program.commands().quitAction()->shortcuts().contains(ctrlQ));
    EXPECT_TRUE(window.program.commands().newMatterAction()->shortcuts().contains(
        QKeySequence(Qt::CTRL | Qt::Key_N)));
    // Ctrl+Q must work even where the desktop's standard quit key differs.
    QTest::keyClick(&window.view, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(window.view.isVisible());
}

// The real program's exit on close is covered end to end; here, that nothing keeps it alive.
TEST(MainWindow, ClosingTheWindowEndsTheProgram) {
    Window window;
    // Both settings are needed so that closing the last window ends the event loop; nothing else
    // holds it open.
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
    EXPECT_TRUE(window.view.testAttribute(Qt::WA_QuitOnClose));
    window.view.close();
    EXPECT_FALSE(window.view.isVisible());
}

TEST(MainWindow, Renders) {
    World world;
    auto options = world.options();
    // The catalogue comes from the resource file so that listed() has entries, and front() below
    // relies on that.
    options.catalog = ":/Models.json";
    HaldimereApp program(options, noProbe());
    // Each render builds a new ContentView over the same app, so the matter, model and notice set
    // before the third render all appear in it.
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
    // The last scene shows a selected matter, a ready model from the first catalogue entry and a
    // two-line notice.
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
