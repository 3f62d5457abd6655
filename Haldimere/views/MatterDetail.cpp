// The matter workspace lays out its two panels and keeps the window's title and subtitle in
// step with the matter and its document count.
#include "Haldimere/views/MatterDetail.h"

#include "Haldimere/state/AppModel.h"
#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/AskPanel.h"
#include "Haldimere/views/Divider.h"
#include "Haldimere/views/DocumentsPanel.h"
#include "Haldimere/views/Icons.h"
#include "Haldimere/views/Notifications.h"

#include <QAction>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>

namespace haldimere::desktop {

// Worked: 0 gives "No documents", 1 gives "1 document" because the second argument is empty, and 3
// gives "3 documents".
QString MatterDetail::subtitle(std::size_t documentCount) {
    if (documentCount == 0) return QStringLiteral("No documents");
    return QStringLiteral("%1 document%2")
        .arg(documentCount)
        .arg(documentCount == 1 ? QString() : QStringLiteral("s"));
}

// Counts whatever AppModel's documents() holds at the moment of the call; matter_ plays no part in
// the number.
QString MatterDetail::subtitle() const {
    return subtitle(app_.documents().size());
}

// Lays the panels out left to right: the documents panel at a fixed scaled width, the divider,
// then the ask panel with stretch 1 so it takes all the spare width. Both panels work on the same
// AppModel.
MatterDetail::MatterDetail(AppModel& app, const MatterInfo& matter, QWidget* parent)
    : QWidget(parent), app_(app), matter_(matter) {
    setObjectName(QStringLiteral("matterDetail"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    documents_ = new DocumentsPanel(app_, this);
    documents_->setFixedWidth(Appearance::length(260));
    auto* divider = new Divider(Qt::Vertical, this);
    ask_ = new AskPanel(app_, QString::fromStdString(matter_.id), this);
    layout->addWidget(documents_);
    layout->addWidget(divider);
    layout->addWidget(ask_, 1);

    exportAction_ = new QAction(QStringLiteral("Export Session Record"), this);
    exportAction_->setObjectName(QStringLiteral("exportAction"));
    exportAction_->setToolTip(
        QStringLiteral("A signed record of this matter's activity for your privacy officer. No "
                       "document text or questions."));
    // The icon is tinted with the palette's ButtonText now; changeEvent builds it again whenever
    // the palette changes.
    exportAction_->setIcon(Icons::icon(
        Symbol::exportDocument, palette().color(QPalette::ButtonText), Appearance::length(16)));
    connect(exportAction_, &QAction::triggered, this,
            [] { Notifications::center().post(QLatin1String(Notifications::exportRecordName)); });

    setWindowTitle(QString::fromStdString(matter_.name));
    // The subtitle is shown under the documents panel's title, beside the list it counts.
    connect(this, &MatterDetail::subtitleChanged, documents_, &DocumentsPanel::setSubtitle);
    // The connection above only carries later emissions, so the first value is pushed into the
    // panel directly.
    documents_->setSubtitle(subtitle());
    // Any change to the model's documents re-emits the count, and the connection above forwards it
    // to the documents panel.
    connect(&app_, &AppModel::documentsChanged, this, [this] { emit subtitleChanged(subtitle()); });
}

// Title and the ask panel's matter ID follow the new matter; the subtitle is re-emitted from the
// model's documents as they stand, not loaded here.
void MatterDetail::setMatter(const MatterInfo& matter) {
    matter_ = matter;
    setWindowTitle(QString::fromStdString(matter_.name));
    ask_->setMatterID(QString::fromStdString(matter_.id));
    emit subtitleChanged(subtitle());
}

// The icon is rebuilt only once exportAction_ exists; the base call keeps QWidget's own handling
// of every event.
void MatterDetail::changeEvent(QEvent* event) {
    if (Appearance::isPaletteChange(event) && exportAction_)
        exportAction_->setIcon(Icons::icon(
            Symbol::exportDocument, palette().color(QPalette::ButtonText), Appearance::length(16)));
    QWidget::changeEvent(event);
}

} // namespace haldimere::desktop
