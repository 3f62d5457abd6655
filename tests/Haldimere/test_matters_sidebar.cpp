// The matters sidebar: rows and selection in both directions, rename with its alert, delete
// with its confirmation, and the New Matter button.
#include "AppModelTesting.h"
#include "ViewSamples.h"

#include "Haldimere/views/MattersSidebar.h"
#include "Haldimere/views/Notifications.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;

namespace {

struct Library {
    World world;
    AppModel app{world.options()};
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    // The sidebar is created with window as its Qt parent, so the window owns it and deletes it.
    // The raw pointer needs no delete of its own.
    MattersSidebar* sidebar = nullptr;

    // The matters are added before the sidebar is built, so the sidebar starts out already holding
    // them. The window is then sized and shown so rows have real geometry and widgets can take
    // focus.
    explicit Library(std::vector<std::string> names) {
        for (const auto& name : names)
            app.newMatter(name);
        sidebar = new MattersSidebar(app, window.get());
        // Member order matters: world is declared before app, so it is built first and its options
        // are ready when app is initialized.
        window->resize(230, 500);
        window->show();
    }
    QListWidget* list() const { return sidebar->list(); }
    // Collects the item texts in list order. For example, after Lease is deleted from {Lease,
    // Purchase}, this gives {"Purchase"}.
    QStringList rows() const {
        QStringList names;
        for (int i = 0; i < list()->count(); ++i)
            names << list()->item(i)->text();
        return names;
    }
    // Finds a matter by name and throws when none has it, so EXPECT_NO_THROW(matter(name)) checks
    // that the name exists. With duplicate names it returns the first one.
    const MatterInfo& matter(const std::string& name) const {
        for (const auto& m : app.matters())
            if (m.name == name) return m;
        throw std::runtime_error("no matter " + name);
    }
    // Maps a matter id to its list row by comparing the id stored under Qt::UserRole on each item.
    // It returns -1 when no row holds that id.
    int row(const std::string& id) const {
        for (int i = 0; i < list()->count(); ++i)
            if (list()->item(i)->data(Qt::UserRole).toString().toStdString() == id) return i;
        return -1;
    }
    // Returns null while no rename alert is open. Otherwise it returns the line edit named
    // renameField inside the alert.
    QLineEdit* renameField() const {
        return sidebar->renameAlert() ? sidebar->renameAlert()->findChild<QLineEdit*>("renameField")
                                      : nullptr;
    }
};

} // namespace

TEST(MattersSidebar, RowsFollowTheLibraryAndSelectionGoesBothWays) {
    Library library({"Lease", "Purchase"});
    ASSERT_EQ(library.list()->count(), 2);
    for (const auto& matter : library.app.matters())
        EXPECT_GE(library.row(matter.id), 0);
    // Exactly one row starts out selected, before the test picks any row.
    EXPECT_EQ(library.list()->selectedItems().size(), 1);

    // The user picks a row: the selection and that matter's documents follow.
    const auto& lease = library.matter("Lease");
    // A document is stored only in Lease, so the size of documents() shows which matter the app
    // currently has selected.
    storeSampleDocument(library.app.library()->open(lease.id), "Lease.txt", {{1, "Rent."}});
    library.list()->setCurrentRow(library.row(lease.id));
    EXPECT_EQ(library.app.selected(), lease.id);
    ASSERT_EQ(library.app.documents().size(), 1u);

    const auto& purchase = library.matter("Purchase");
    library.list()->setCurrentRow(library.row(purchase.id));
    EXPECT_EQ(library.app.selected(), purchase.id);
    EXPECT_TRUE(library.app.documents().empty());

    // A selection made elsewhere shows in the list.
    library.app.setSelected(lease.id);
    // After setSelected, the list's current row and the item's selected state both follow the app.
    EXPECT_EQ(library.list()->currentRow(), library.row(lease.id));
    EXPECT_TRUE(library.list()->item(library.row(lease.id))->isSelected());
}

TEST(MattersSidebar, RenameStoresTheTextExactlyAsTyped) {
    Library library({"Lease", "Purchase"});
    const std::string id = library.matter("Lease").id;
    // Three kinds of input: padded text, empty text and spaces only. Each is stored as typed, with
    // no trimming and no rejection of blank names.
    for (const std::string typed : {"  Lease 2024 ", "", "   "}) {
        // The matter is read again from app.matters() on each pass, because the previous pass
        // renamed it.
        for (const auto& m : library.app.matters())
            if (m.id == id) library.sidebar->beginRename(m);
        ASSERT_NE(library.renameField(), nullptr);
        EXPECT_EQ(library.renameField()->placeholderText(), "Name");
        library.renameField()->setText(QString::fromStdString(typed));
        QTest::keyClick(library.renameField(), Qt::Key_Return);
        // Return both commits the rename and closes the alert.
        EXPECT_FALSE(library.sidebar->renaming());
        bool found = false;
        for (const auto& m : library.app.matters())
            if (m.id == id) {
                EXPECT_EQ(m.name, typed);
                found = true;
            }
        EXPECT_TRUE(found);
        // The row text shows the same untrimmed string, looked up by id because the name keeps
        // changing.
        EXPECT_EQ(library.list()->item(library.row(id))->text().toStdString(), typed);
    }
}

TEST(MattersSidebar, CancelledRenameLeavesTheNameAndTheNextRenameStartsFromItsMatter) {
    Library library({"Lease", "Purchase"});
    library.sidebar->beginRename(library.matter("Lease"));
    library.renameField()->setText("Changed");
    QPushButton* cancel = library.sidebar->renameAlert()->findChild<QPushButton*>("cancelButton");
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_FALSE(library.sidebar->renaming());
    EXPECT_NO_THROW(library.matter("Lease"));
    // The cancelled text stays in renameText after the alert closes. That is why the next step
    // checks that a new rename refills the field from its own matter.
    EXPECT_EQ(library.sidebar->renameText(), "Changed"); // kept after closing

    library.sidebar->beginRename(library.matter("Purchase"));
    EXPECT_EQ(library.renameField()->text(), "Purchase");
    // Escape closes the rename alert just as the cancel button does.
    QTest::keyClick(library.renameField(), Qt::Key_Escape);
    EXPECT_FALSE(library.sidebar->renaming());
}

TEST(MattersSidebar, DeleteAsksFirstWithTheMattersNameAndThenDeletes) {
    // The name is placed between "Delete " and "?" with its spaces kept. An empty name and no
    // matter at all both give "Delete ?".
    const struct {
        std::optional<std::string> name;
        const char* title;
    } titles[] = {{"Lease", "Delete Lease?"},
                  {" x ", "Delete  x ?"},
                  {"", "Delete ?"},
                  {std::nullopt, "Delete ?"}};
    for (const auto& t : titles) {
        std::optional<MatterInfo> matter;
        // Only the name affects the title, so the id is a fixed string and the third field is left
        // empty.
        if (t.name) matter = MatterInfo{"id", *t.name, {}};
        EXPECT_EQ(MattersSidebar::deleteTitle(matter), t.title);
    }

    Library library({"Lease", "Purchase"});
    // A copy, not a reference, because deleting the matter below changes app.matters().
    const auto lease = library.matter("Lease");
    // Lease is selected first, so the last check shows that the selection moves to the remaining
    // matter when the selected one is deleted.
    library.app.setSelected(lease.id);
    library.sidebar->beginDelete(lease);
    QMessageBox* box = library.sidebar->deleteConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Delete Lease?");
    EXPECT_EQ(box->informativeText(),
              "Its documents, index and log are erased from this computer. Your original files "
              "aren't touched. This can't be undone.");

    // Cancel first: nothing is deleted.
    box->findChild<QPushButton*>("cancelButton")->click();
    // The cancel button closes the confirmation, and both matters remain.
    EXPECT_FALSE(library.sidebar->deleting());
    EXPECT_EQ(library.app.matters().size(), 2u);

    library.sidebar->beginDelete(lease);
    // The second attempt confirms, through the button named deleteMatterButton.
    library.sidebar->deleteConfirmation()->findChild<QPushButton*>("deleteMatterButton")->click();
    EXPECT_FALSE(library.sidebar->deleting());
    ASSERT_EQ(library.app.matters().size(), 1u);
    EXPECT_EQ(library.rows(), QStringList{"Purchase"});
    EXPECT_EQ(library.app.selected(), library.matter("Purchase").id);
}

TEST(MattersSidebar, RowMenuOffersRenameAndDelete) {
    Library library({"Lease"});
    QStringList seen;
    // This runs once control returns to the event loop. The recorded titles are checked as soon as
    // the emit returns, so the lambda has to inspect and close the popup while it is still open.
    QTimer::singleShot(0, [&] {
        QWidget* menu = QApplication::activePopupWidget();
        ASSERT_NE(menu, nullptr);
        for (const QAction* action : menu->actions())
            seen << (action->isSeparator() ? QStringLiteral("—") : action->text());
        for (QAction* action : menu->actions())
            if (action->objectName() == "renameAction") action->trigger();
        menu->close();
    });
    // The menu is requested at the centre of row 0, so it acts on Lease.
    emit library.list()->customContextMenuRequested(
        library.list()->visualItemRect(library.list()->item(0)).center());
    EXPECT_EQ(seen, (QStringList{"Rename…", "—", "Delete Matter…"}));
    // The menu names the keys that do the same from the list.
    EXPECT_EQ(library.sidebar->findChild<QAction*>("renameAction")->shortcut(),
              QKeySequence(Qt::Key_F2));
    EXPECT_EQ(library.sidebar->findChild<QAction*>("deleteAction")->shortcut(),
              QKeySequence(Qt::Key_Delete));
    EXPECT_EQ(library.sidebar->renaming()->name, "Lease");
    EXPECT_EQ(library.renameField()->text(), "Lease");
}

TEST(MattersSidebar, NewMatterButtonPostsTheNotificationAlsoWithNoMatters) {
    // An empty library: the button is present and works even when there are no rows.
    Library library({});
    EXPECT_EQ(library.list()->count(), 0);
    auto* button = library.sidebar->findChild<QToolButton*>("newMatterButton");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "New Matter");
    // Spies on the app-wide Notifications object. One click must post newMatter exactly once.
    QSignalSpy newMatter(&Notifications::center(), &Notifications::newMatter);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(newMatter.count(), 1);
}

// The list's keys act on the current matter: F2 renames, Delete asks first, and the Menu key
// and Shift+F10 open the row's menu there. Escape cancels each alert, Return confirms a rename.
TEST(MattersSidebar, KeysRenameDeleteAndOpenTheMenuOfTheCurrentMatter) {
    Library library({"Lease", "Purchase"});
    // As the window manager does when an alert closes, the window becomes active again.
    auto backToTheList = [&](const std::string& name) {
        library.window->activateWindow();
        // Key clicks go to the focused widget, so the window must be active before focus and the
        // current row are set.
        ASSERT_TRUE(QTest::qWaitForWindowActive(library.window.get()));
        library.list()->setFocus();
        // The keys act on the current row, so this chooses which matter F2, Delete and the menu
        // keys target.
        library.list()->setCurrentRow(library.row(library.matter(name).id));
    };
    backToTheList("Purchase");

    QTest::keyClick(library.list(), Qt::Key_F2);
    ASSERT_TRUE(library.sidebar->renaming());
    EXPECT_EQ(library.sidebar->renaming()->name, "Purchase");
    // Focus reaches the rename field only after the alert shows, so this polls with waitUntil
    // instead of checking at once.
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == library.renameField(); }));
    QTest::keyClick(library.renameField(), Qt::Key_Escape);
    EXPECT_FALSE(library.sidebar->renaming());
    EXPECT_EQ(library.matter("Purchase").name, "Purchase");

    backToTheList("Purchase");
    QTest::keyClick(library.list(), Qt::Key_F2);
    ASSERT_TRUE(library.renameField());
    library.renameField()->setText("Purchase 2024");
    QTest::keyClick(library.renameField(), Qt::Key_Return);
    // Return commits the new name, so the matter can now be found under "Purchase 2024".
    EXPECT_NO_THROW(library.matter("Purchase 2024"));

    backToTheList("Lease");
    QTest::keyClick(library.list(), Qt::Key_Delete);
    ASSERT_TRUE(library.sidebar->deleting());
    EXPECT_EQ(library.sidebar->deleting()->name, "Lease");
    // Escape sent to the confirmation box cancels it, and no matter is deleted.
    QTest::keyClick(library.sidebar->deleteConfirmation(), Qt::Key_Escape);
    EXPECT_FALSE(library.sidebar->deleting());
    EXPECT_EQ(library.app.matters().size(), 2u);

    // Two ways to open the row menu. Each must open the menu named matterMenu for the current
    // matter.
    const std::function<void()> menuKeys[] = {
        [&] { QTest::keyClick(library.list(), Qt::Key_F10, Qt::ShiftModifier); },
        // What the platform sends for the Menu key.
        [&] {
            // A Keyboard-reason event, carrying the list's origin both as a local point and as a
            // global point.
            QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(0, 0),
                                      library.list()->mapToGlobal(QPoint(0, 0)));
            QApplication::sendEvent(library.list(), &menuKey);
        },
    };
    for (const auto& press : menuKeys) {
        backToTheList("Lease");
        QString opened;
        // As in the row-menu test, the popup is inspected while it is open, and its delete action
        // is triggered before it closes.
        QTimer::singleShot(0, [&] {
            QWidget* menu = QApplication::activePopupWidget();
            ASSERT_NE(menu, nullptr);
            opened = menu->objectName();
            for (QAction* action : menu->actions())
                if (action->objectName() == "deleteAction") action->trigger();
            menu->close();
        });
        press();
        EXPECT_EQ(opened, "matterMenu");
        ASSERT_TRUE(library.sidebar->deleting());
        EXPECT_EQ(library.sidebar->deleting()->name, "Lease");
        // Rejecting the confirmation closes it, so the next key variant starts with no alert open.
        library.sidebar->deleteConfirmation()->reject();
    }
}
