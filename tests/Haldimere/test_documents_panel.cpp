// The matter detail and its documents panel: subtitle and row captions, the drop zone and the
// list, the busy row, adding by file dialog and by drop, removing from a row's menu, and the
// export action.
#include "AppModelTestAccess.h"
#include "AppModelTesting.h"
#include "ViewSamples.h"

#include "Haldimere/views/AskPanel.h"
#include "Haldimere/views/DocumentRowDelegate.h"
#include "Haldimere/views/DocumentsPanel.h"
#include "Haldimere/views/MatterDetail.h"
#include "Haldimere/views/Notifications.h"

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;
namespace fs = std::filesystem;

namespace {

// Builds the real model and view for a single fresh matter; members are initialised in declaration
// order, so the world exists before the app reads its options, and the detail is destroyed first,
// before the app it was built over.
struct Workspace {
    World world;
    AppModel app{world.options()};
    std::unique_ptr<MatterDetail> detail;

    // The matter must be created before the detail is built, since matters().front() on an empty
    // list is undefined. Showing the detail is what makes the isVisible checks meaningful, and its
    // 980 px width is the room the panel widths are measured in.
    Workspace() {
        app.newMatter("Maple Dental lease");
        detail = std::make_unique<MatterDetail>(app, app.matters().front());
        detail->resize(980, 640);
        detail->show();
    }
    DocumentsPanel* panel() const { return detail->documentsPanel(); }
    // Controls are looked up by object name; a renamed widget makes these return null and the test
    // using it fails.
    QPushButton* add() const { return panel()->findChild<QPushButton*>("addButton"); }
    QListWidget* list() const { return panel()->findChild<QListWidget*>("documentList"); }
    QWidget* dropZone() const { return panel()->findChild<QWidget*>("dropZone"); }
    QWidget* busyRow() const { return panel()->findChild<QWidget*>("busyRow"); }
    // Stores a text document in the selected matter without reading a file.
    std::int64_t store(const std::string& name) {
        // Writes straight to the store with one text entry, so no file or ingest runs; the reload
        // that follows is needed because otherwise the model and the list keep their earlier
        // count.
        const auto id = storeSampleDocument(*app.store(), name, {{1, "Text of " + name}});
        app.reloadDocuments();
        return id;
    }
    // Calls dropFiles directly, so no drag-and-drop events or drag sessions are involved.
    void drop(const QMimeData& data) { panel()->dropFiles(data); }
};

} // namespace

// The static subtitle covers zero, the singular and the plural, then the live label must track a
// change of documents.
TEST(MatterDetail, SubtitleCountsDocumentsAndTitleNamesTheMatter) {
    const struct {
        std::size_t count;
        const char* subtitle;
    } cases[] = {{0, "No documents"}, {1, "1 document"}, {2, "2 documents"}, {7, "7 documents"}};
    for (const auto& c : cases)
        EXPECT_EQ(MatterDetail::subtitle(c.count), c.subtitle);

    Workspace w;
    EXPECT_EQ(w.detail->windowTitle(), "Maple Dental lease");
    // The count is shown under the documents panel's title, where the person sees the list.
    auto* shown = w.panel()->findChild<QLabel*>("documentCount");
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->text(), "No documents");
    // The spy is attached after construction, so it counts only the change made by setDocuments,
    // which must emit exactly once with the new count of four.
    QSignalSpy subtitle(w.detail.get(), &MatterDetail::subtitleChanged);
    w.app.setDocuments(leaseDocuments());
    ASSERT_EQ(subtitle.count(), 1);
    EXPECT_EQ(subtitle.at(0).at(0).toString(), "4 documents");
    EXPECT_EQ(shown->text(), "4 documents");
    // At the default font the documents panel is 260 px wide and the ask panel takes at least 380
    // px of the remaining 720.
    EXPECT_EQ(w.detail->documentsPanel()->width(), 260);
    EXPECT_GE(w.detail->askPanel()->width(), 380);
}

// The export action stays enabled in a matter with no documents, and triggering it only posts to
// the notification centre.
TEST(MatterDetail, ExportActionPostsItsNotificationEvenWithoutDocuments) {
    Workspace w;
    QAction* action = w.detail->exportAction();
    EXPECT_EQ(action->text(), "Export Session Record");
    EXPECT_EQ(action->toolTip(), "A signed record of this matter's activity for your privacy "
                                 "officer. No document text or questions.");
    EXPECT_TRUE(action->isEnabled());
    // Notifications::center() is shared by the whole process, so the spy must be attached before
    // the trigger to see the single post.
    QSignalSpy exported(&Notifications::center(), &Notifications::exportRecord);
    action->trigger();
    EXPECT_EQ(exported.count(), 1);
}

// PDFs count pages and every other kind counts sections, with the singular at exactly one; for
// example pdf with 12 gives "12 pages" and rtf with 1 gives "1 section".
TEST(DocumentsPanel, RowCaptionsForEachKind) {
    using Kind = IngestedDocument::Kind;
    const struct {
        Kind kind;
        std::int64_t pages;
        const char* caption;
    } cases[] = {{Kind::pdf, 1, "1 page"},      {Kind::pdf, 12, "12 pages"},
                 {Kind::docx, 3, "3 sections"}, {Kind::rtf, 1, "1 section"},
                 {Kind::text, 1, "1 section"},  {Kind::text, 4, "4 sections"}};
    for (const auto& c : cases)
        EXPECT_EQ(DocumentsPanel::caption(sampleDocument(1, "x", c.kind, c.pages)), c.caption);
}

// The name is 26 characters repeated six times plus ".rtf", 160 characters, far more than two
// lines fit in 200 px; it is cut to two lines whose second ends with an ellipsis, while a short
// name comes back as one unchanged line.
TEST(DocumentsPanel, LongNamesWrapToTwoLinesAtMost) {
    const QFont font = QApplication::font();
    const QString longName = QString("Letter about the car park ").repeated(6) + ".rtf";
    const auto lines = DocumentRowDelegate::nameLines(longName, font, 200);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
    EXPECT_EQ(DocumentRowDelegate::nameLines("Notes.txt", font, 200), QStringList{"Notes.txt"});
}

// The panel's body is a stack: the drop zone while the matter has no documents and the list once
// it has any, switching back when the documents are cleared.
TEST(DocumentsPanel, DropZoneAndListReplaceEachOther) {
    Workspace w;
    auto* body = w.panel()->findChild<QStackedWidget*>();
    EXPECT_EQ(body->currentWidget(), w.dropZone());
    const QStringList texts = {"Drop PDFs, Word files or text here",
                               "They're copied into this matter on this computer."};
    // Each expected sentence must appear as the whole text of some label in the drop zone; the
    // streamed message names the one that is missing.
    for (const QString& text : texts) {
        bool found = false;
        for (const QLabel* label : w.dropZone()->findChildren<QLabel*>())
            found = found || label->text() == text;
        EXPECT_TRUE(found) << text.toStdString();
    }

    w.app.setDocuments(leaseDocuments());
    EXPECT_EQ(body->currentWidget(), w.list());
    ASSERT_EQ(w.list()->count(), 4);
    EXPECT_EQ(w.list()->item(0)->text(), "Maple Dental lease.pdf");
    // The caption travels in a custom role for the row delegate rather than in the item text; the
    // first sample is a 12-page PDF.
    EXPECT_EQ(w.list()->item(0)->data(DocumentRowDelegate::captionRole).toString(), "12 pages");
    EXPECT_EQ(w.list()->selectionMode(), QAbstractItemView::NoSelection);
    w.app.setDocuments({});
    EXPECT_EQ(body->currentWidget(), w.dropZone());
}

// The busy row appears only while the model reports busy text, and Add is disabled for exactly
// that time.
TEST(DocumentsPanel, BusyRowShowsTheTextAndDisablesAdd) {
    Workspace w;
    EXPECT_FALSE(w.busyRow()->isVisible());
    EXPECT_TRUE(w.add()->isEnabled());
    AppModelTestAccess::setBusy(w.app, "Reading 3 files…");
    EXPECT_TRUE(w.busyRow()->isVisible());
    EXPECT_EQ(w.panel()->findChild<QLabel*>("busyText")->text(), "Reading 3 files…");
    EXPECT_FALSE(w.add()->isEnabled());
    AppModelTestAccess::clearBusy(w.app);
    EXPECT_FALSE(w.busyRow()->isVisible());
    EXPECT_TRUE(w.add()->isEnabled());
}

// droppedFiles keeps local files in the order given and skips the web address, so four URLs yield
// three paths.
TEST(DocumentsPanel, DropHandsTheFilesToAddInOrderAndSkipsOtherItems) {
    Workspace w;
    const fs::path a = writeFile(w.world.folder.path() / "a.txt", "Alpha text.");
    const fs::path b = writeFile(w.world.folder.path() / "b.md", "Beta text.");
    const fs::path c = writeFile(w.world.folder.path() / "c.txt", "Gamma text.");

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(a.string())),
                  QUrl("https://example.invalid/not-a-file"),
                  QUrl::fromLocalFile(QString::fromStdString(b.string())),
                  QUrl::fromLocalFile(QString::fromStdString(c.string()))});
    EXPECT_EQ(DocumentsPanel::droppedFiles(data), (std::vector<fs::path>{a, b, c}));

    // A drop while a batch runs is still accepted: add() shows its progress text at once.
    AppModelTestAccess::setBusy(w.app, "Reading x…");
    w.drop(data);
    EXPECT_EQ(w.app.busy(), "Reading 3 files…");
    // Ingest finishes asynchronously, so the test polls until busy clears; the notice is printed
    // on a count mismatch to show why files were skipped.
    ASSERT_TRUE(waitUntil([&] { return !w.app.busy(); }));
    ASSERT_EQ(w.app.documents().size(), 3u) << w.app.notice().value_or("");
    EXPECT_EQ(w.app.documents()[0].name, "a.txt");
    EXPECT_EQ(w.list()->count(), 3);

    // Only items that are not files: nothing is called.
    QMimeData other;
    other.setUrls({QUrl("https://example.invalid/x")});
    w.drop(other);
    EXPECT_FALSE(w.app.busy());
    EXPECT_FALSE(w.panel()->dropping());
}

// While the dialog is open the panel reports importing; rejecting it ends that state and starts no
// work.
TEST(DocumentsPanel, AddOpensTheFileDialogWhoseChoiceIsAddedAndCancelChangesNothing) {
    Workspace w;
    QTest::mouseClick(w.add(), Qt::LeftButton);
    QFileDialog* dialog = w.panel()->fileDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(w.panel()->importing());
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(dialog->nameFilters(), DocumentsPanel::nameFilters());
    dialog->reject();
    EXPECT_FALSE(w.panel()->importing());
    EXPECT_FALSE(w.app.busy());
    // Processes pending deferred deletions, so any dialog scheduled for deletion after the cancel
    // is gone before the second click asks for the panel's dialog again.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    const fs::path lease = writeFile(w.world.folder.path() / "Lease.txt", "The rent is due.");
    QTest::mouseClick(w.add(), Qt::LeftButton);
    dialog = w.panel()->fileDialog();
    ASSERT_NE(dialog, nullptr);
    // Emitting filesSelected stands in for the person choosing a file; adding starts at once, so
    // the busy text already names the single file before the dialog closes.
    emit dialog->filesSelected({QString::fromStdString(lease.string())});
    EXPECT_EQ(w.app.busy(), "Reading Lease.txt…");
    // The cast reaches done through QDialog's public interface; the call still dispatches
    // virtually, closes the dialog and clears importing.
    static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
    EXPECT_FALSE(w.panel()->importing());
    ASSERT_TRUE(waitUntil([&] { return !w.app.busy(); }));
    EXPECT_EQ(w.app.documents().size(), 1u);
}

// Each removal reloads the list from the store; an id the store does not hold changes nothing and
// raises no notice, and removing the last document restores the drop zone.
TEST(DocumentsPanel, RemovingReloadsTheListAndTheLastBringsBackTheDropZone) {
    Workspace w;
    const auto first = w.store("One.txt");
    const auto second = w.store("Three.txt");
    ASSERT_EQ(w.list()->count(), 2);
    QSignalSpy subtitle(w.detail.get(), &MatterDetail::subtitleChanged);

    w.panel()->remove(first);
    ASSERT_EQ(w.list()->count(), 1);
    EXPECT_EQ(w.list()->item(0)->text(), "Three.txt");
    w.panel()->remove(12345); // unknown: nothing changes, no message
    EXPECT_EQ(w.app.documents().size(), 1u);
    EXPECT_FALSE(w.app.notice());
    w.panel()->remove(second);
    EXPECT_TRUE(w.app.documents().empty());
    EXPECT_EQ(w.panel()->findChild<QStackedWidget*>()->currentWidget(), w.dropZone());
    // takeLast reads the most recent emission, the one caused by removing the final document.
    EXPECT_EQ(subtitle.takeLast().at(0).toString(), "No documents");
}

TEST(DocumentsPanel, RowMenuOffersRemoveFromMatter) {
    Workspace w;
    w.store("Only.txt");
    // The context menu blocks inside its own event loop while the signal is being handled, so this
    // zero-delay callback runs while the menu is open, triggers the removal and closes the menu,
    // letting the emit return.
    QTimer::singleShot(0, [&] {
        auto* menu = QApplication::activePopupWidget();
        ASSERT_NE(menu, nullptr);
        auto* remove = menu->findChild<QAction*>("removeAction");
        ASSERT_NE(remove, nullptr);
        EXPECT_EQ(remove->text(), "Remove from Matter");
        remove->trigger();
        menu->close();
    });
    // visualItemRect is in viewport coordinates, the same frame a list's context-menu position
    // uses.
    const QRect row = w.list()->visualItemRect(w.list()->item(0));
    emit w.list()->customContextMenuRequested(row.center());
    EXPECT_TRUE(w.app.documents().empty());
}
