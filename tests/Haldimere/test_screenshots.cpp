// Renders each view of the matter workspace in its main states, in the light and the dark
// appearance; with HALDIMERE_SCREENSHOT_DIR=docs/screenshots they refresh the kept pictures.
#include "AppModelTestAccess.h"
#include "AppModelTesting.h"
#include "ViewSamples.h"

#include "Haldimere/views/AnswerView.h"
#include "Haldimere/views/CitationSheet.h"
#include "Haldimere/views/MatterDetail.h"
#include "Haldimere/views/MattersSidebar.h"
#include "Haldimere/views/MereMark.h"

#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;

namespace {

// Renders the matter workspace (MatterDetail), the citation sheet, the matters sidebar with its
// rename and delete dialogs, and the logo mark through saveScreenshot, once per appearance, after
// useAppearance switches to it. Each case builds its own World and AppModel and sets the state it
// pictures through public calls or AppModelTestAccess before it constructs the view. PaletteGuard
// puts the application palette back when a test ends, and the large-text test restores the
// application font itself, so later tests start from the same defaults. Each image name joins the
// pictured state to the appearance, as in "matter-busy-dark".
const QString appearances[] = {QStringLiteral("light"), QStringLiteral("dark")};
// The size of every workspace picture; the large-text case scales it by 1.5 to 1470x960.
const QSize workspace(980, 640);

// Captures the application palette when constructed and restores it in the destructor, so the
// palette useAppearance sets does not carry into later tests, even when a test leaves early.
struct PaletteGuard {
    QPalette saved = QApplication::palette();
    ~PaletteGuard() { QApplication::setPalette(saved); }
};

// An AppModel holding one selected matter with the lease documents and a ready model.
struct LeaseMatter {
    // World is declared before app, so it is constructed first and app's options can be taken from
    // it; swapping the two members would read an unconstructed World.
    World world;
    AppModel app{world.options()};
    MatterInfo matter;

    LeaseMatter() {
        app.newMatter("Maple Dental lease");
        // After one newMatter the list holds just this matter; its copy keeps the id that setTurns
        // addresses.
        matter = app.matters().front();
        app.setDocuments(leaseDocuments());
        // The ready model is placed directly through test access rather than loaded.
        AppModelTestAccess::setModel(app, readyModel());
    }
    // Replaces the whole transcript of the held matter, found by its id.
    void setTurns(std::vector<Turn> turns) {
        AppModelTestAccess::setTurns(app, matter.id, std::move(turns));
    }
};

} // namespace

TEST(Screenshots, MatterWorkspace) {
    PaletteGuard guard;
    for (const QString& appearance : appearances) {
        useAppearance(appearance);
        {
            // A new matter: no documents, the drop zone and the introduction.
            World world;
            AppModel app(world.options());
            app.newMatter("Harbour Street purchase");
            MatterDetail detail(app, app.matters().front());
            // Only this case checks that the captured image has exactly the requested size.
            const QImage image = saveScreenshot(detail, workspace, "matter-empty-" + appearance);
            EXPECT_EQ(image.size(), workspace);
        }
        {
            LeaseMatter lease;
            lease.setTurns(
                {answeredTurn("t1", leaseAnswer().question, leaseAnswer()),
                 answeredTurn("t2", "Who insures the building?", notFoundAnswer(true)),
                 runningTurn("t3", "Can the tenant sublet part of the premises?", "The lease")});
            // The asking flag is set alongside a transcript whose last turn is still running.
            AppModelTestAccess::setAsking(lease.app, true);
            MatterDetail detail(lease.app, lease.matter);
            saveScreenshot(detail, workspace, "matter-answered-" + appearance);
        }
        {
            LeaseMatter lease;
            lease.setTurns({runningTurn("t1", "When does the lease end?", "")});
            AppModelTestAccess::setAsking(lease.app, true);
            // Adds the busy message on top of the asking flag, with a single running turn that has
            // no partial text.
            AppModelTestAccess::setBusy(lease.app, "Reading 3 files…");
            MatterDetail detail(lease.app, lease.matter);
            saveScreenshot(detail, workspace, "matter-busy-" + appearance);
        }
        {
            LeaseMatter lease;
            lease.setTurns({failedTurn("t1", "When does the lease end?",
                                       "The model stopped unexpectedly. Try the question again."),
                            answeredTurn("t2", "Is there a break clause?", notFoundAnswer(false))});
            // Replaces the ready model that LeaseMatter installed, so this state pairs a failed
            // turn with no model.
            AppModelTestAccess::setModel(lease.app, ModelState::none());
            MatterDetail detail(lease.app, lease.matter);
            saveScreenshot(detail, workspace, "matter-failed-" + appearance);
        }
    }
}

TEST(Screenshots, MatterWorkspaceWideAndInLargeText) {
    // A full-HD window's workspace, where the transcript keeps its readable column at the
    // panel's leading edge, and the design's size at one and a half times the text.
    PaletteGuard guard;
    // The font is saved once, before the loop, and restored after every appearance, so each pass
    // scales from the same size.
    const QFont saved = QApplication::font();
    for (const QString& appearance : appearances) {
        useAppearance(appearance);
        LeaseMatter lease;
        lease.setTurns({answeredTurn("t1", leaseAnswer().question, leaseAnswer()),
                        answeredTurn("t2", "Who insures the building?", notFoundAnswer(true))});
        {
            MatterDetail detail(lease.app, lease.matter);
            // Wider than the workspace so that the transcript column reaches its maximum width.
            saveScreenshot(detail, {1680, 900}, "matter-wide-" + appearance);
            const QWidget* column = detail.findChild<QWidget*>("transcriptColumn");
            const QWidget* panel = detail.findChild<QWidget*>("askPanel");
            // The column sits at its maximum width and starts within 2 pixels of the ask panel's
            // left edge, rather than being centred in the spare width.
            EXPECT_EQ(column->width(), column->maximumWidth());
            EXPECT_LE(column->mapTo(panel, QPoint(0, 0)).x(), 2);
        }
        QFont large = saved;
        // A 10 pt font becomes 15 pt, matching the 1.5 scale applied to the workspace size.
        large.setPointSizeF(saved.pointSizeF() * 1.5);
        QApplication::setFont(large);
        {
            MatterDetail detail(lease.app, lease.matter);
            // The detail is built after the larger font is set; the capture is 1470x960.
            saveScreenshot(detail, workspace * 1.5, "matter-large-text-" + appearance);
        }
        QApplication::setFont(saved);
    }
}

TEST(Screenshots, CitationSheet) {
    PaletteGuard guard;
    for (const QString& appearance : appearances) {
        useAppearance(appearance);
        World world;
        AppModel app(world.options());
        app.newMatter("Maple Dental lease");
        // A stored page, so that the sheet shows the passage inside its page text.
        const auto documentID = storeSampleDocument(
            *app.store(), "Maple Dental lease.pdf",
            {{4, "4. TERM\n\nThe term of this lease is five (5) years, beginning on 1 March 2024 "
                 "and ending on 28 February 2029. The tenant may not extend the term except as "
                 "set out in clause 19.\n\n5. RENT\n\nThe tenant shall pay base rent monthly in "
                 "advance on the first day of each month, without deduction or set-off, to the "
                 "account the landlord names in writing. Rent for any part of a month is "
                 "apportioned by days.\n\n6. USE\n\nThe premises may be used as a dental "
                 "practice and for purposes ancillary to it, and for no other purpose without "
                 "the landlord's written consent, which is not to be unreasonably withheld."}},
            IngestedDocument::Kind::pdf);
        Answer answer = leaseAnswer();
        // Only the first passage is pointed at the stored document, so the sheet can find its page
        // text.
        answer.passages[0].documentID = documentID;
        CitationSheet sheet(app, answer, 1, nullptr);
        const QImage image = saveScreenshot(sheet, {640, 520}, "citation-sheet-" + appearance);
        EXPECT_EQ(image.size(), QSize(640, 520));

        // The unmodified answer with index 3 gives the fallback picture.
        CitationSheet missing(app, leaseAnswer(), 3, nullptr);
        saveScreenshot(missing, {640, 520}, "citation-sheet-fallback-" + appearance);
    }
}

TEST(Screenshots, MattersSidebar) {
    PaletteGuard guard;
    for (const QString& appearance : appearances) {
        useAppearance(appearance);
        World world;
        AppModel app(world.options());
        // Four matters, so the sidebar shows a list with one selected entry.
        for (const char* name : {"Maple Dental lease", "Harbour Street purchase",
                                 "Okafor v. Brightline Logistics", "Estate of R. Lindqvist"})
            app.newMatter(name);
        // Selects the entry at index 1, the same matter then renamed.
        app.setSelected(app.matters().at(1).id);
        MattersSidebar sidebar(app);
        saveScreenshot(sidebar, {230, 640}, "sidebar-" + appearance);
        sidebar.beginRename(app.matters().at(1));
        // The rename alert is captured at its own size hint.
        saveScreenshot(*sidebar.renameAlert(), sidebar.renameAlert()->sizeHint(),
                       "rename-alert-" + appearance);
        // Dismisses the rename alert before the delete confirmation is opened.
        sidebar.renameAlert()->reject();
        sidebar.beginDelete(app.matters().at(2));
        // Pending events are processed before the confirmation is captured at its current size
        // rather than a size hint.
        QApplication::processEvents();
        saveScreenshot(*sidebar.deleteConfirmation(), sidebar.deleteConfirmation()->size(),
                       "delete-confirmation-" + appearance);
        sidebar.deleteConfirmation()->reject();

        // A separate World whose AppModel has no matters, for the empty sidebar.
        World emptyWorld;
        AppModel empty(emptyWorld.options());
        MattersSidebar none(empty);
        saveScreenshot(none, {230, 640}, "sidebar-empty-" + appearance);
    }
}

TEST(Screenshots, LogoMark) {
    PaletteGuard guard;
    for (const QString& appearance : appearances) {
        useAppearance(appearance);
        QWidget frame;
        // Fills the frame with its palette's window colour, so the mark is drawn over the
        // appearance's background.
        frame.setAutoFillBackground(true);
        // The layout and mark are parented to the frame, which deletes them; 20 pixel margins on
        // each side of the 64 pixel mark give the 104x104 capture.
        auto* layout = new QVBoxLayout(&frame);
        layout->setContentsMargins(20, 20, 20, 20);
        auto* mark = new MereMark(&frame);
        mark->setFixedSize(64, 64);
        layout->addWidget(mark, 0, Qt::AlignCenter);
        saveScreenshot(frame, {104, 104}, "logo-mark-" + appearance);
    }
}
