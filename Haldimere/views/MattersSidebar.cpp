// The sidebar mirrors AppModel's matters and selection; a selection the user makes is written
// back together with the new matter's documents. Its only state of its own is the open rename
// alert (with its text) and the matter that waits for delete confirmation.
#include "Haldimere/views/MattersSidebar.h"

#include "Haldimere/state/AppModel.h"
#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/Icons.h"
#include "Haldimere/views/ListMenuKeys.h"
#include "Haldimere/views/MereColor.h"
#include "Haldimere/views/Notifications.h"
#include "Haldimere/views/SheetFrame.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace haldimere::desktop {

namespace {
// Each row keeps its matter's id under this role; rows are matched to matters by this id, never by
// name or row position.
constexpr int idRole = Qt::UserRole;
}

// With no matter the name part is empty, giving "Delete ?".
QString MattersSidebar::deleteTitle(const std::optional<MatterInfo>& matter) {
    return QStringLiteral("Delete ") + (matter ? QString::fromStdString(matter->name) : QString()) +
           QStringLiteral("?");
}

// Builds header, list and footer, wires the selection, the row actions and the model's signals,
// then fills the list and colours it.
MattersSidebar::MattersSidebar(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
    setObjectName(QStringLiteral("mattersSidebar"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    header_ = new QLabel(QStringLiteral("Matters"), this);
    header_->setObjectName(QStringLiteral("sectionHeader"));
    header_->setFont(Appearance::font(TextStyle::caption, QFont::DemiBold));
    header_->setContentsMargins(Appearance::margins(16, 14, 12, 6));
    layout->addWidget(header_);

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("matterList"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setIconSize(QSize(Appearance::length(16), Appearance::length(16)));
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setTextElideMode(Qt::ElideRight);
    list_->setUniformItemSizes(true);
    list_->setSpacing(0);
    list_->setFont(Appearance::font(TextStyle::body));
    list_->setAutoFillBackground(false);
    list_->viewport()->setAutoFillBackground(false);
    layout->addWidget(list_, 1);

    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("sidebarFooter"));
    auto* footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(Appearance::margins(10));
    footerLayout->setSpacing(Appearance::length(4));
    newMatter_ = new QToolButton(footer);
    newMatter_->setObjectName(QStringLiteral("newMatterButton"));
    newMatter_->setText(QStringLiteral("New Matter"));
    newMatter_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    newMatter_->setAutoRaise(true);
    // With length(16) and length(3) this gives a (16+3)×16 icon size, matching the plus icon that
    // recolour builds with the same gap, so the label sits three scaled pixels clear of the
    // symbol.
    newMatter_->setIconSize(Icons::labelledSize(Appearance::length(16), Appearance::length(3)));
    newMatter_->setFont(Appearance::font(TextStyle::body));
    newMatter_->setCursor(Qt::PointingHandCursor);
    footerLayout->addWidget(newMatter_, 0, Qt::AlignLeft);
    layout->addWidget(footer);

    connect(newMatter_, &QToolButton::clicked, this,
            [] { Notifications::center().post(QLatin1String(Notifications::newMatterName)); });
    // This signal also fires when the code itself changes the selection; syncing_ makes
    // userSelected ignore those.
    connect(list_, &QListWidget::itemSelectionChanged, this, &MattersSidebar::userSelected);
    // The row actions, with the keys of the desktop's file lists: F2 renames and Delete asks
    // to delete the current matter while the list has the keyboard.
    renameAction_ = new QAction(QStringLiteral("Rename…"), list_);
    // The actions belong to the list and, with the WidgetShortcut context set below, F2 and Delete
    // only act while the list has focus; the same action objects are reused in the context menu,
    // which shows their keys.
    renameAction_->setObjectName(QStringLiteral("renameAction"));
    renameAction_->setShortcut(QKeySequence(Qt::Key_F2));
    deleteAction_ = new QAction(QStringLiteral("Delete Matter…"), list_);
    deleteAction_->setObjectName(QStringLiteral("deleteAction"));
    deleteAction_->setShortcut(QKeySequence(Qt::Key_Delete));
    for (QAction* action : {renameAction_, deleteAction_}) {
        action->setShortcutContext(Qt::WidgetShortcut);
        action->setShortcutVisibleInContextMenu(true);
        list_->addAction(action);
    }
    // The target is resolved when the action fires; if no matter matches, nothing opens.
    connect(renameAction_, &QAction::triggered, this, [this] {
        if (auto matter = actionTarget()) beginRename(*matter);
    });
    connect(deleteAction_, &QAction::triggered, this, [this] {
        if (auto matter = actionTarget()) beginDelete(*matter);
    });
    // Both the pointer's menu and the keyboard's (Menu key, Shift+F10) end in openMenu.
    ListMenuKeys::attach(*list_, [this](const QListWidgetItem* item, const QPoint& global) {
        openMenu(item, global);
    });
    // A change to the matters rebuilds every row; a change to the selection only moves the
    // highlight.
    connect(&app_, &AppModel::mattersChanged, this, &MattersSidebar::showMatters);
    connect(&app_, &AppModel::selectedChanged, this, &MattersSidebar::showSelection);

    showMatters();
    // recolour runs after the rows exist so they get the folder icon in the current palette.
    recolour();
}

// Linear search by id through the model's matters, returning a copy. A null item, or a row whose
// id the model no longer holds, gives nullopt.
std::optional<MatterInfo> MattersSidebar::matterOf(const QListWidgetItem* item) const {
    if (!item) return std::nullopt;
    const std::string id = item->data(idRole).toString().toStdString();
    for (const MatterInfo& matter : app_.matters())
        if (matter.id == id) return matter;
    return std::nullopt;
}

// menuMatter_ is set only while openMenu's menu is showing, so an action picked from the menu
// works on the clicked row even when it isn't current; from the keys it works on the current row.
std::optional<MatterInfo> MattersSidebar::actionTarget() const {
    return menuMatter_ ? menuMatter_ : matterOf(list_->currentItem());
}

// A click on empty space gives a null item, so no menu opens. exec blocks until the menu closes
// and any chosen action runs inside it while menuMatter_ is still set; it is cleared afterwards so
// later key presses fall back to the current row.
void MattersSidebar::openMenu(const QListWidgetItem* item, const QPoint& global) {
    menuMatter_ = matterOf(item);
    if (!menuMatter_) return;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("matterMenu"));
    menu.addAction(renameAction_);
    menu.addSeparator();
    menu.addAction(deleteAction_);
    menu.exec(global);
    menuMatter_.reset();
}

void MattersSidebar::showMatters() {
    // Clearing and refilling the list changes its selection; syncing_ keeps those changes from
    // being written back to the model as an empty selection.
    syncing_ = true;
    list_->clear();
    const QIcon folder =
        Icons::icon(Symbol::folder, MereColor::forPalette(palette()), Appearance::length(16));
    for (const MatterInfo& matter : app_.matters()) {
        auto* item = new QListWidgetItem(folder, QString::fromStdString(matter.name), list_);
        item->setData(idRole, QString::fromStdString(matter.id));
        item->setToolTip(QString::fromStdString(matter.name));
    }
    // An empty list has nothing to act on, so Tab passes it by.
    list_->setFocusPolicy(list_->count() > 0 ? Qt::StrongFocus : Qt::NoFocus);
    syncing_ = false;
    // The rebuild drops the highlight, so the model's selection is applied again afterwards.
    showSelection();
}

// The row whose id equals the model's selected id is highlighted and made current; with no
// selection, or an id no row has, the list ends with nothing selected.
void MattersSidebar::showSelection() {
    syncing_ = true;
    const auto& selected = app_.selected();
    QListWidgetItem* current = nullptr;
    for (int row = 0; row < list_->count(); ++row) {
        QListWidgetItem* item = list_->item(row);
        if (selected && item->data(idRole).toString().toStdString() == *selected) current = item;
    }
    list_->clearSelection();
    if (current) {
        current->setSelected(true);
        list_->setCurrentItem(current);
    }
    syncing_ = false;
}

// Writes the first selected row's id, or nullopt when none is selected, then reloads documents
// through app_.store(), read after the selection is set. No store, or any exception from
// documents(), leaves the model with an empty document list.
void MattersSidebar::userSelected() {
    if (syncing_) return;
    const auto items = list_->selectedItems();
    std::optional<std::string> selection;
    if (!items.isEmpty()) selection = items.first()->data(idRole).toString().toStdString();
    app_.setSelected(selection);
    std::vector<DocumentInfo> documents;
    try {
        if (auto store = app_.store()) documents = store->documents();
    } catch (const std::exception&) {
        documents.clear();
    }
    app_.setDocuments(std::move(documents));
}

void MattersSidebar::beginRename(const MatterInfo& matter) {
    // The text starts as the current name, so Rename without typing passes the name unchanged.
    renameText_ = QString::fromStdString(matter.name);
    renaming_ = matter;
    // An alert that is still open is scheduled for deletion and replaced; renameAlert_ then tracks
    // only the new one.
    if (renameAlert_) renameAlert_->deleteLater();
    auto* alert = new QDialog(window());
    renameAlert_ = alert;
    alert->setObjectName(QStringLiteral("renameAlert"));
    alert->setWindowTitle(QStringLiteral("Rename matter"));
    SheetFrame::attach(*alert);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(alert);
    layout->setContentsMargins(Appearance::margins(20, 18, 20, 16));
    layout->setSpacing(Appearance::length(14));
    auto* title = new QLabel(QStringLiteral("Rename matter"), alert);
    title->setFont(Appearance::font(TextStyle::headline));
    layout->addWidget(title);
    auto* field = new QLineEdit(renameText_, alert);
    field->setObjectName(QStringLiteral("renameField"));
    field->setPlaceholderText(QStringLiteral("Name"));
    field->setMinimumWidth(Appearance::length(280));
    field->selectAll();
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(alert);
    QPushButton* cancel =
        buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* rename =
        buttons->addButton(QStringLiteral("Rename"), QDialogButtonBox::AcceptRole);
    rename->setObjectName(QStringLiteral("renameButton"));
    rename->setDefault(true);
    layout->addWidget(buttons);
    connect(field, &QLineEdit::textChanged, this,
            [this](const QString& text) { renameText_ = text; });
    connect(buttons, &QDialogButtonBox::accepted, this, &MattersSidebar::confirmRename);
    connect(buttons, &QDialogButtonBox::rejected, alert, &QDialog::reject);
    // Only the alert still held in renameAlert_ may clear renaming_, so a replaced alert cannot
    // drop the matter of the one now showing.
    connect(alert, &QDialog::finished, this, [this, alert] {
        if (renameAlert_ == alert) renaming_.reset();
    });
    // open() returns at once; the outcome arrives through the signals connected above.
    alert->open();
    field->setFocus();
}

// The typed text goes to the library as it stands, empty included. The matters are refreshed
// whether or not a library exists or the rename threw, so the list shows what is stored.
void MattersSidebar::confirmRename() {
    if (renaming_) {
        if (MatterLibrary* library = app_.library()) {
            try {
                library->rename(renaming_->id, renameText_.toStdString());
            } catch (const std::exception&) {
                // A failed rename is silent; the refreshed list shows the stored name.
            }
        }
        app_.refreshMatters();
    }
    renaming_.reset();
    // renaming_ is cleared before accept, since accept finishes the alert and, with
    // WA_DeleteOnClose, deletes it.
    if (renameAlert_) renameAlert_->accept();
}

void MattersSidebar::beginDelete(const MatterInfo& matter) {
    deleting_ = matter;
    // As with renaming: an open box is replaced, and only the box in deleteConfirmation_ may clear
    // deleting_ when it finishes.
    if (deleteConfirmation_) deleteConfirmation_->deleteLater();
    auto* box = new QMessageBox(window());
    deleteConfirmation_ = box;
    box->setObjectName(QStringLiteral("deleteConfirmation"));
    box->setIconPixmap(Icons::pixmap(Symbol::warning, Appearance::orange(palette()),
                                     Appearance::length(40), devicePixelRatioF()));
    box->setWindowTitle(deleteTitle(deleting_));
    box->setText(deleteTitle(deleting_));
    // Plain text keeps a matter name containing markup from being drawn as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(QStringLiteral(
        "Its documents, index and log are erased from this computer. Your original files "
        "aren't touched. This can't be undone."));
    SheetFrame::attach(*box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The question reads as the dialog's heading, and the explanation gets room to breathe.
    if (auto* question = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
        question->setFont(Appearance::font(TextStyle::headline));
    if (auto* detail = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        detail->setMinimumWidth(Appearance::length(320));
    QPushButton* remove =
        box->addButton(QStringLiteral("Delete Matter"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("deleteMatterButton"));
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // Cancel is both the default and the escape button, so neither Enter nor Esc deletes.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // The box reports the click before it closes, so the matter is still in deleting_.
    connect(box, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* clicked) {
        if (clicked == remove) confirmDelete();
    });
    connect(box, &QDialog::finished, this, [this, box] {
        if (deleteConfirmation_ == box) deleting_.reset();
    });
    box->open();
}

void MattersSidebar::confirmDelete() {
    // deleting_ is cleared here as well as by the finished handler, so a second call does nothing.
    if (deleting_) app_.deleteMatter(deleting_->id);
    deleting_.reset();
}

void MattersSidebar::recolour() {
    // Rows are drawn by the style sheet so that a selected row is one rounded, accent-tinted
    // band with its icon inside, the same in every style.
    const QColor text = palette().color(QPalette::WindowText);
    // The four-argument arg fills %1 to %4, then each single arg takes the lowest remaining
    // marker, %5 to %8. Padding subtracts the 2px border: if length(5) is 5, padding 3 plus border
    // 2 keeps the row's inset at 5.
    list_->setStyleSheet(
        // The current row's ring shows where the keyboard is; its room is kept as a clear
        // border on every row, so that a row keeps its size when the focus comes and goes.
        QStringLiteral("QListWidget { background: transparent; border: none; padding: 0 %5px; "
                       "outline: 0; }"
                       "QListWidget::item { padding: %6px %7px; border: 2px solid transparent; "
                       "border-radius: %8px; color: %1; }"
                       "QListWidget::item:hover:!selected { background: %2; }"
                       "QListWidget::item:selected { background: %3; color: %1; }"
                       "QListWidget::item:focus { border-color: %4; }")
            .arg(
                Appearance::css(text), Appearance::css(Appearance::withOpacity(text, 0.06)),
                Appearance::css(Appearance::withOpacity(
                    MereColor::forPalette(palette()), Appearance::isDark(palette()) ? 0.35 : 0.18)),
                Appearance::css(palette().color(QPalette::Active, QPalette::Highlight)))
            .arg(Appearance::length(8))
            .arg(Appearance::length(5) - 2)
            .arg(Appearance::length(6) - 2)
            .arg(Appearance::length(6)));
    // The header gets a copy of its palette with only WindowText changed to the secondary colour.
    QPalette own = header_->palette();
    own.setColor(QPalette::WindowText, Appearance::secondary(palette()));
    header_->setPalette(own);
    // The gap here must match the one given to labelledSize in the constructor.
    newMatter_->setIcon(Icons::icon(Symbol::plus, palette().color(QPalette::ButtonText),
                                    Appearance::length(16), Appearance::length(3)));
    const QIcon folder =
        Icons::icon(Symbol::folder, MereColor::forPalette(palette()), Appearance::length(16));
    for (int row = 0; row < list_->count(); ++row)
        list_->item(row)->setIcon(folder);
}

void MattersSidebar::changeEvent(QEvent* event) {
    // Recolouring waits until newMatter_ exists, the last widget recolour touches to be created.
    if (Appearance::isPaletteChange(event) && newMatter_) recolour();
    QWidget::changeEvent(event);
}

} // namespace haldimere::desktop
