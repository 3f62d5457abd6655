// ContentView: a QMainWindow whose central widget holds the split view above the notice bar, and
// the sheets and the alert are window-modal dialogs opened without nested event loops.
#include "Haldimere/views/ContentView.h"

#include "Haldimere/state/AppModel.h"
#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/AskPanel.h"
#include "Haldimere/views/EmptyLibrary.h"
#include "Haldimere/views/MatterDetail.h"
#include "Haldimere/views/MattersSidebar.h"
#include "Haldimere/views/ModelChip.h"
#include "Haldimere/views/NoticeBar.h"
#include "Haldimere/views/Notifications.h"
#include "Haldimere/views/SheetFrame.h"
#include "Haldimere/views/SystemSymbol.h"
#include "HaldimereCore/store/StoreError.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace haldimere::desktop {

ContentView::ContentView(AppModel& app, PrivacyView::Probe probe,
                         ModelSheet::FolderPicker folderPicker, QWidget* parent)
    : QMainWindow(parent), app_(app), probe_(std::move(probe)),
      folderPicker_(std::move(folderPicker)) {
    setObjectName("main");
    setWindowTitle("Haldimere");
    setUnifiedTitleAndToolBarOnMac(true);

    auto* central = new QWidget(this);
    central->setObjectName("content");
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    split_ = new QSplitter(Qt::Horizontal, central);
    split_->setObjectName("split");
    split_->setChildrenCollapsible(false);
    split_->setHandleWidth(1);
    auto* sidebar = sidebar_ = new MattersSidebar(app_, split_);
    sidebar->setMinimumWidth(Appearance::length(200));
    split_->addWidget(sidebar);
    detail_ = new QStackedWidget(split_);
    detail_->setObjectName("detail");
    empty_ = new EmptyLibrary(detail_);
    detail_->addWidget(empty_);
    split_->addWidget(detail_);
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    split_->setSizes({230, 1000});
    centralLayout->setSpacing(0);
    centralLayout->addWidget(split_, 1);
    notice_ = new NoticeBar(app_, central);
    centralLayout->addWidget(notice_);
    setCentralWidget(central);

    // The toolbar's two items sit at its trailing end.
    auto* toolbar = toolbar_ = addToolBar("Toolbar");
    toolbar->setObjectName("toolbar");
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->toggleViewAction()->setVisible(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Every item of the toolbar in one size, the callout's, whatever the desktop's font.
    toolbar->setFont(Appearance::font(TextStyle::callout));
    const int iconSize = Appearance::length(16);
    toolbar->setIconSize(QSize(iconSize, iconSize));
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    chip_ = new ModelChip(toolbar);
    chip_->setState(app_.model());
    connect(chip_, &ModelChip::clicked, this, [this] { showSheet(ActiveSheet::model); });
    chipAction_ = toolbar->addWidget(chip_);
    auto* privacy = new QToolButton(toolbar);
    privacy->setObjectName("privacyButton");
    privacy->setText("Privacy");
    privacy->setFont(toolbar->font());
    privacy->setToolTip("No network access: see the proof");
    privacy->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    privacy->setAutoRaise(true);
    privacyButton_ = privacy;
    connect(privacy, &QToolButton::clicked, this, [this] { showSheet(ActiveSheet::privacy); });
    toolbar->addWidget(privacy);

    buildNamingAlert();
    restyle();

    connect(&app_, &AppModel::modelChanged, this, [this] { chip_->setState(app_.model()); });
    connect(&app_, &AppModel::selectedChanged, this, &ContentView::showDetail);
    connect(&app_, &AppModel::mattersChanged, this, &ContentView::showDetail);
    connect(empty_, &EmptyLibrary::naming, this, &ContentView::showNaming);

    Notifications& center = Notifications::center();
    connect(&center, &Notifications::newMatter, this, &ContentView::showNaming);
    connect(&center, &Notifications::showPrivacy, this,
            [this] { showSheet(ActiveSheet::privacy); });
    connect(&center, &Notifications::showModel, this, [this] { showSheet(ActiveSheet::model); });
    connect(&center, &Notifications::exportRecord, this, &ContentView::exportRecord);

    // Every sheet and alert of this window hands the keyboard back when it closes.
    qApp->installEventFilter(this);

    showDetail();
}

void ContentView::showDetail() {
    const MatterInfo* found = nullptr;
    if (app_.selected()) {
        for (const MatterInfo& matter : app_.matters()) {
            if (matter.id == *app_.selected()) {
                found = &matter;
                break;
            }
        }
    }
    if (!found) {
        detail_->setCurrentWidget(empty_);
        if (matterView_) {
            toolbar_->removeAction(static_cast<MatterDetail*>(matterView_)->exportAction());
            detail_->removeWidget(matterView_);
            matterView_->deleteLater();
            matterView_ = nullptr;
        }
        shownMatter_.reset();
        showTitle();
        return;
    }
    // One workspace serves every matter, so what is typed in its ask panel stays, as with any
    // view that keeps its place in the window.
    if (!matterView_) {
        auto* view = new MatterDetail(app_, *found, detail_);
        matterView_ = view;
        detail_->addWidget(view);
        toolbar_->insertAction(chipAction_, view->exportAction());
        // A toolbar's own buttons take no focus; this one is reached with Tab like its
        // neighbours, which follow it in the window's focus order.
        if (QWidget* button = toolbar_->widgetForAction(view->exportAction())) {
            button->setFont(toolbar_->font());
            button->setObjectName("exportButton");
            button->setFocusPolicy(Qt::TabFocus);
            setTabOrder(button, chip_);
            setTabOrder(chip_, privacyButton_);
        }
        connect(view, &QWidget::windowTitleChanged, this, &ContentView::showTitle);
    } else if (static_cast<MatterDetail*>(matterView_)->matter() != *found) {
        static_cast<MatterDetail*>(matterView_)->setMatter(*found);
    }
    shownMatter_ = found->id;
    detail_->setCurrentWidget(matterView_);
    showTitle();
}

void ContentView::showTitle() {
    // The window is "Haldimere"; with a matter shown its name comes first, as documents do.
    QString matter = matterView_ ? matterView_->windowTitle() : QString();
    setWindowTitle(matter.isEmpty() ? QString("Haldimere")
                                    : matter + QString(" ") + QChar(0x2014) + " Haldimere");
}

void ContentView::buildNamingAlert() {
    naming_ = new QDialog(this);
    naming_->setObjectName("newMatterDialog");
    naming_->setWindowTitle("New matter");
    SheetFrame::attach(*naming_);
    auto* column = new QVBoxLayout(naming_);
    column->setContentsMargins(Appearance::margins(20, 20, 20, 16));
    column->setSpacing(Appearance::length(10));
    auto* title = new QLabel("New matter", naming_);
    title->setFont(Appearance::font(TextStyle::headline, QFont::DemiBold));
    column->addWidget(title);
    auto* message = new QLabel("Each matter is kept apart. Questions only ever search the matter "
                               "they're asked in.",
                               naming_);
    message->setWordWrap(true);
    message->setFixedWidth(Appearance::length(320));
    column->addWidget(message);
    newName_ = new QLineEdit(naming_);
    newName_->setObjectName("newMatterName");
    newName_->setPlaceholderText("Name, e.g. Maple Dental lease");
    column->addWidget(newName_);
    // The button box puts Create and Cancel in the order of the desktop's own dialogs.
    auto* buttons = new QDialogButtonBox(naming_);
    QPushButton* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    cancel->setObjectName("cancelMatter");
    QPushButton* create = buttons->addButton("Create", QDialogButtonBox::AcceptRole);
    create->setObjectName("createMatter");
    create->setDefault(true);
    column->addSpacing(Appearance::length(4));
    column->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, naming_, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, naming_, &QDialog::reject);
    connect(naming_, &QDialog::finished, this, [this](int result) {
        std::string name = newName_->text().toStdString();
        newName_->clear();
        if (result == QDialog::Accepted) app_.newMatter(name);
    });
}

void ContentView::showNaming() {
    if (naming_->isVisible()) return;
    newName_->setFocus();
    naming_->open();
}

void ContentView::showSheet(ActiveSheet sheet) {
    if (sheet_) {
        sheet_->disconnect(this);
        sheet_->close();
        sheet_->deleteLater();
    }
    QDialog* shown = sheet == ActiveSheet::privacy
                         ? static_cast<QDialog*>(new PrivacyView(app_.identity(), probe_, this))
                         : static_cast<QDialog*>(new ModelSheet(app_, folderPicker_, this));
    sheet_ = shown;
    sheetCase_ = sheet;
    connect(shown, &QDialog::finished, this, [this, shown] {
        if (sheet_ == shown) sheetCase_.reset();
        shown->deleteLater();
    });
    shown->open();
}

std::optional<ContentView::ActiveSheet> ContentView::sheet() const {
    return sheet_ ? sheetCase_ : std::nullopt;
}

void ContentView::exportRecord() {
    // The place comes first: the record is built, logged and signed only for a file the person
    // has chosen, so a cancelled dialog leaves the matter's log as it was.
    if (!app_.store()) {
        app_.setNotice(std::string(StoreError::noSuchMatter().what()));
        return;
    }
    if (exporting_) exporting_->close();
    auto* dialog =
        new QFileDialog(this, "Export Session Record",
                        QDir::home().filePath(RecordDocument::defaultFileName), "JSON (*.json)");
    dialog->setObjectName("exportDialog");
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setDefaultSuffix("json");
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, &ContentView::saveRecord);
    exporting_ = dialog;
    dialog->open();
}

void ContentView::saveRecord(const QString& path) {
    try {
        exportDoc_ = RecordDocument{QByteArray::fromStdString(
            app_.exportRecord(std::filesystem::path(path.toStdString())))};
    } catch (const std::exception& error) {
        app_.setNotice(std::string(error.what()));
    }
}

void ContentView::restyle() {
    // A hairline between the sidebar and the matter, in the palette's own separator shade.
    split_->setStyleSheet(QString("QSplitter#split::handle { background: %1; }")
                              .arg(Appearance::css(Appearance::withOpacity(
                                  palette().color(QPalette::WindowText), 0.14))));
    privacyButton_->setIcon(
        SystemSymbol::icon("lock.shield", palette().color(QPalette::WindowText)));
}

void ContentView::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Switching the desktop between light and dark recolours the hand-drawn parts too.
    if (event->type() == QEvent::PaletteChange) restyle();
}

bool ContentView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Hide) {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog && dialog->isWindow() && dialog->parentWidget() &&
            dialog->parentWidget()->window() == this)
            // Once the dialog has gone and with it the window's modal state, which Qt ends
            // by putting the focus back where it was.
            QTimer::singleShot(0, this, &ContentView::returnFocus);
    }
    return QMainWindow::eventFilter(watched, event);
}

void ContentView::returnFocus() {
    // The question field takes the keyboard back, as the desktop's own programs do when a
    // dialog closes, so the next question can be typed at once.
    if (matterView_ && detail_->currentWidget() == matterView_ &&
        static_cast<MatterDetail*>(matterView_)->askPanel()->focusQuestionField())
        return;
    // Otherwise the focus stays where it was, but never on the model chip, where a Space would
    // open its sheet again, nor nowhere.
    QWidget* focus = focusWidget();
    if (focus && focus != chip_ && focus->isVisible() && focus->isEnabled()) return;
    QWidget* fallback = sidebar_->list();
    if (sidebar_->list()->count() == 0) fallback = empty_->findChild<QWidget*>("emptyNewMatter");
    if (fallback && fallback->isVisible()) fallback->setFocus(Qt::OtherFocusReason);
}

} // namespace haldimere::desktop
