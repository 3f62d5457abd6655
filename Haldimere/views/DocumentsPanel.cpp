// The documents panel reads AppModel's documents and busy text through its signals; its only
// state of its own is whether the file dialog is open and whether a file drag hovers over it.
#include "Haldimere/views/DocumentsPanel.h"

#include "Haldimere/state/AppModel.h"
#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/Divider.h"
#include "Haldimere/views/DocumentRowDelegate.h"
#include "Haldimere/views/Icons.h"
#include "Haldimere/views/ListMenuKeys.h"
#include "Haldimere/views/MereColor.h"
#include "Haldimere/views/Spinner.h"

#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace haldimere::desktop {

QStringList DocumentsPanel::nameFilters() {
    return {QStringLiteral("Documents (*.pdf *.rtf *.txt *.md *.markdown *.docx)"),
            QStringLiteral("PDF (*.pdf)"),
            QStringLiteral("Rich Text (*.rtf)"),
            QStringLiteral("Plain Text (*.txt)"),
            QStringLiteral("Markdown (*.md *.markdown)"),
            QStringLiteral("Word (*.docx)")};
}

// The count is shown as it stands and only exactly 1 drops the plural: a one-page PDF gives "1
// page", four sections of another kind give "4 sections", and 0 pages give "0 pages".
QString DocumentsPanel::caption(const DocumentInfo& document) {
    const auto n = document.pages;
    const bool pdf = document.kind == IngestedDocument::Kind::pdf;
    return QStringLiteral("%1 %2%3")
        .arg(n)
        .arg(pdf ? QStringLiteral("page") : QStringLiteral("section"))
        .arg(n == 1 ? QString() : QStringLiteral("s"));
}

// Non-local URLs are skipped and empty paths dropped, so the result may be shorter than the drop's
// URL list, or empty.
std::vector<std::filesystem::path> DocumentsPanel::droppedFiles(const QMimeData& data) {
    std::vector<std::filesystem::path> files;
    for (const QUrl& url : data.urls()) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (!path.isEmpty()) files.emplace_back(path.toStdString());
    }
    return files;
}

// Widgets are built top to bottom: the header with title, count and Add button, a divider, the
// stacked body, then the busy row. The signals are connected before the first fill, so no change
// is missed.
DocumentsPanel::DocumentsPanel(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
    setObjectName(QStringLiteral("documentsPanel"));
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(Appearance::margins(12));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(Appearance::length(1));
    auto* title = new QLabel(QStringLiteral("Documents"), this);
    title->setFont(Appearance::font(TextStyle::headline));
    subtitle_ = new QLabel(this);
    subtitle_->setObjectName(QStringLiteral("documentCount"));
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setFont(Appearance::font(TextStyle::caption));
    titles->addWidget(title);
    titles->addWidget(subtitle_);
    addButton_ = new QPushButton(QStringLiteral("Add"), this);
    addButton_->setObjectName(QStringLiteral("addButton"));
    addButton_->setToolTip(QStringLiteral("Add PDFs, Word files or text to this matter"));
    addButton_->setIconSize(Icons::labelledSize(Appearance::length(16), Appearance::length(3)));
    header->addLayout(titles);
    header->addStretch(1);
    header->addWidget(addButton_, 0, Qt::AlignVCenter);
    layout->addLayout(header);

    auto* divider = new Divider(Qt::Horizontal, this);
    layout->addWidget(divider);

    // The body switches between the drop zone, shown when the matter has no documents, and the
    // list; showDocuments picks which.
    body_ = new QStackedWidget(this);
    dropZone_ = new QWidget(body_);
    dropZone_->setObjectName(QStringLiteral("dropZone"));
    auto* zone = new QVBoxLayout(dropZone_);
    zone->setContentsMargins(Appearance::margins(16));
    zone->setSpacing(Appearance::length(10));
    dropIcon_ = new QLabel(dropZone_);
    dropIcon_->setAlignment(Qt::AlignCenter);
    dropTitle_ = new QLabel(QStringLiteral("Drop PDFs, Word files or text here"), dropZone_);
    dropTitle_->setFont(Appearance::font(TextStyle::body));
    dropTitle_->setAlignment(Qt::AlignCenter);
    dropTitle_->setWordWrap(true);
    dropDetail_ =
        new QLabel(QStringLiteral("They're copied into this matter on this computer."), dropZone_);
    dropDetail_->setFont(Appearance::font(TextStyle::caption));
    dropDetail_->setAlignment(Qt::AlignCenter);
    dropDetail_->setWordWrap(true);
    zone->addStretch(1);
    zone->addWidget(dropIcon_);
    zone->addWidget(dropTitle_);
    zone->addWidget(dropDetail_);
    zone->addStretch(1);
    body_->addWidget(dropZone_);

    list_ = new QListWidget(body_);
    list_->setObjectName(QStringLiteral("documentList"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    // Rows are not selected, but the keyboard reaches them for their menus; a click leaves
    // the focus where the person was typing.
    list_->setFocusPolicy(Qt::TabFocus);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setResizeMode(QListView::Adjust);
    // Mouse tracking lets hover reach the delegate, which shades the row under the pointer.
    list_->setMouseTracking(true);
    list_->setItemDelegate(new DocumentRowDelegate(list_));
    // With neither the list nor its viewport filling a background, the panel's own painting,
    // including the drop tint, shows through behind the rows.
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    body_->addWidget(list_);
    layout->addWidget(body_, 1);

    busyRow_ = new QWidget(this);
    busyRow_->setObjectName(QStringLiteral("busyRow"));
    auto* busy = new QHBoxLayout(busyRow_);
    busy->setContentsMargins(Appearance::margins(10));
    busy->setSpacing(Appearance::length(8));
    busy->addWidget(new Spinner(busyRow_, Appearance::length(14)), 0, Qt::AlignVCenter);
    busyText_ = new QLabel(busyRow_);
    busyText_->setObjectName(QStringLiteral("busyText"));
    busyText_->setFont(Appearance::font(TextStyle::caption));
    busyText_->setTextFormat(Qt::PlainText);
    busy->addWidget(busyText_, 1, Qt::AlignVCenter);
    layout->addWidget(busyRow_);

    connect(addButton_, &QPushButton::clicked, this, &DocumentsPanel::chooseFiles);
    // Menu requests arrive with the row and a global position; openMenu does nothing for a null
    // row.
    ListMenuKeys::attach(*list_, [this](const QListWidgetItem* item, const QPoint& global) {
        openMenu(item, global);
    });
    connect(&app_, &AppModel::documentsChanged, this, &DocumentsPanel::showDocuments);
    connect(&app_, &AppModel::busyChanged, this, &DocumentsPanel::showBusy);

    // Fills the list, busy row and colours once from the model's current state; later changes
    // arrive through the connected signals.
    showDocuments();
    showBusy();
    recolour();
}

void DocumentsPanel::showDocuments() {
    // The whole list is rebuilt from AppModel on each change, so the rows never keep state of
    // their own between updates.
    list_->clear();
    for (const DocumentInfo& document : app_.documents()) {
        auto* item = new QListWidgetItem(QString::fromStdString(document.name), list_);
        item->setData(DocumentRowDelegate::captionRole, caption(document));
        // The id is stored as qlonglong so QVariant holds the full 64-bit value that openMenu
        // reads back with toLongLong.
        item->setData(DocumentRowDelegate::idRole, QVariant::fromValue<qlonglong>(document.id));
        item->setToolTip(QString::fromStdString(document.name));
        // Enabled only, not selectable or editable, matching the list's NoSelection mode.
        item->setFlags(Qt::ItemIsEnabled);
    }
    // The cast gives both branches of the conditional one pointer type.
    body_->setCurrentWidget(app_.documents().empty() ? dropZone_ : static_cast<QWidget*>(list_));
}

void DocumentsPanel::openMenu(const QListWidgetItem* item, const QPoint& global) {
    if (!item) return;
    // The id is read before the menu opens and captured by value, so the action does not depend on
    // the row item still existing when it fires.
    const auto documentID = item->data(DocumentRowDelegate::idRole).toLongLong();
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("documentMenu"));
    QAction* removeAction = menu.addAction(QStringLiteral("Remove from Matter"));
    removeAction->setObjectName(QStringLiteral("removeAction"));
    connect(removeAction, &QAction::triggered, this, [this, documentID] { remove(documentID); });
    // exec blocks until the menu closes; the menu lives on the stack and is destroyed with this
    // call.
    menu.exec(global);
}

void DocumentsPanel::showBusy() {
    const auto& busy = app_.busy();
    // The Add button stays disabled for as long as AppModel reports busy text, and the row below
    // appears only then.
    addButton_->setEnabled(!busy);
    busyText_->setText(busy ? QString::fromStdString(*busy) : QString());
    busyRow_->setVisible(busy.has_value());
}

void DocumentsPanel::remove(std::int64_t documentID) {
    try {
        // Removal is attempted only when the model has a store. Its failure is swallowed so the
        // reload below still runs.
        if (auto store = app_.store()) store->remove(documentID);
    } catch (const std::exception&) {
        // A failed removal leaves the matter as it was; the list below shows what is stored.
    }
    std::vector<DocumentInfo> documents;
    try {
        // If reading the stored documents fails, the list is emptied rather than left showing
        // stale rows.
        if (auto store = app_.store()) documents = store->documents();
    } catch (const std::exception&) {
        documents.clear();
    }
    app_.setDocuments(std::move(documents));
}

void DocumentsPanel::chooseFiles() {
    // A second click while the dialog is open does nothing. The pointer empties itself once the
    // dialog is deleted on close, which allows opening it again.
    if (dialog_) return;
    // Parenting to the top-level window with window modality blocks only that window; open()
    // returns at once, and the chosen files arrive through filesSelected.
    dialog_ = new QFileDialog(window(), QStringLiteral("Add Documents"));
    dialog_->setObjectName(QStringLiteral("addDocumentsDialog"));
    dialog_->setFileMode(QFileDialog::ExistingFiles);
    dialog_->setAcceptMode(QFileDialog::AcceptOpen);
    dialog_->setNameFilters(nameFilters());
    dialog_->setLabelText(QFileDialog::Accept, QStringLiteral("Add"));
    dialog_->setWindowModality(Qt::WindowModal);
    dialog_->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog_, &QFileDialog::filesSelected, this, [this](const QStringList& chosen) {
        std::vector<std::filesystem::path> files;
        for (const QString& file : chosen)
            files.emplace_back(file.toStdString());
        if (!files.empty()) app_.add(files);
    });
    // importing() is true from just before the dialog opens until it finishes, whether accepted or
    // cancelled.
    connect(dialog_, &QDialog::finished, this, [this] { importing_ = false; });
    importing_ = true;
    dialog_->open();
}

void DocumentsPanel::dragEnterEvent(QDragEnterEvent* event) {
    // Only drags carrying URLs are accepted and tinted; anything else is ignored, so no drop is
    // offered for it.
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        setDropping(true);
    }
}

void DocumentsPanel::dragLeaveEvent(QDragLeaveEvent* event) {
    setDropping(false);
    QWidget::dragLeaveEvent(event);
}

void DocumentsPanel::dropEvent(QDropEvent* event) {
    // The tint is cleared first, so it goes away even when the drop is refused below.
    setDropping(false);
    if (!event->mimeData()->hasUrls()) return;
    event->acceptProposedAction();
    dropFiles(*event->mimeData());
}

void DocumentsPanel::dropFiles(const QMimeData& data) {
    const auto files = droppedFiles(data);
    if (!files.empty()) app_.add(files);
}

void DocumentsPanel::setDropping(bool dropping) {
    // Repaints only when the state actually flips, not on every repeated drag event.
    if (dropping_ == dropping) return;
    dropping_ = dropping;
    update();
}

void DocumentsPanel::paintEvent(QPaintEvent*) {
    if (!dropping_) return;
    QPainter painter(this);
    // The whole panel is washed with the accent colour at 8% opacity while a file drag hovers;
    // otherwise nothing is painted here.
    painter.fillRect(rect(), Appearance::withOpacity(MereColor::forPalette(palette()), 0.08));
}

void DocumentsPanel::recolour() {
    // Each colour derives from the current palette, so this runs at construction and again on each
    // palette change, to follow light and dark appearances.
    const QPalette& colours = palette();
    dropIcon_->setPixmap(Icons::pixmap(Symbol::documents, Appearance::secondary(colours),
                                       Appearance::length(30), devicePixelRatioF()));
    QPalette secondary = dropTitle_->palette();
    secondary.setColor(QPalette::WindowText, Appearance::secondary(colours));
    dropTitle_->setPalette(secondary);
    QPalette tertiary = dropDetail_->palette();
    tertiary.setColor(QPalette::WindowText, Appearance::tertiary(colours));
    dropDetail_->setPalette(tertiary);
    // The subtitle reuses the title's secondary-text palette.
    subtitle_->setPalette(secondary);
    addButton_->setIcon(Icons::icon(Symbol::plus, colours.color(QPalette::ButtonText),
                                    Appearance::length(16), Appearance::length(3)));
}

void DocumentsPanel::setSubtitle(const QString& subtitle) {
    subtitle_->setText(subtitle);
}

void DocumentsPanel::changeEvent(QEvent* event) {
    // Skips palette changes that arrive before the constructor has built the button.
    if (Appearance::isPaletteChange(event) && addButton_) recolour();
    QWidget::changeEvent(event);
}

} // namespace haldimere::desktop
