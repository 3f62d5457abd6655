// A catalog row. A release that needs more memory than this computer has can still be
// downloaded; the button's tip says so.
#include "HaldimereModels/views/CatalogRow.h"

#include "HaldimereModels/views/DownloaderStyle.h"
#include "HaldimereModels/views/SymbolIcon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace haldimere::downloader {

// Builds all of the row's widgets once and keeps its own copy of the release, so
// `downloadRequested` always carries that stored copy. The text column takes stretch factor 1,
// which pushes the "Installed" label and the button against the right edge.
CatalogRow::CatalogRow(ListedModel model, bool recommended, std::uint64_t ram, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    // The object name is derived from the release identifier, so a row can be looked up by release
    // with findChild.
    setObjectName(QStringLiteral("row:") + QString::fromStdString(model_.id()));

    auto* name = new QLabel(QString::fromStdString(model_.name), this);
    name->setObjectName(QStringLiteral("name"));
    name->setFont(DownloaderStyle::nameFont());
    // Plain text keeps a catalog name that contains angle brackets or ampersands from being read
    // as rich text.
    name->setTextFormat(Qt::PlainText);

    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    nameLine->addWidget(name);
    // The badge exists only on the recommended row; elsewhere `badge_` stays null, and
    // applyColours checks for that.
    if (recommended) {
        badge_ = new QLabel(tr("Recommended"), this);
        badge_->setObjectName(QStringLiteral("recommendedBadge"));
        badge_->setFont(DownloaderStyle::smallCaptionFont());
        badge_->setAlignment(Qt::AlignCenter);
        nameLine->addWidget(badge_, 0, Qt::AlignVCenter);
    }
    nameLine->addStretch(1);

    details_ = new QLabel(details(model_), this);
    details_->setObjectName(QStringLiteral("details"));
    details_->setFont(DownloaderStyle::captionFont());
    details_->setTextFormat(Qt::PlainText);

    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->setContentsMargins(0, 0, 0, 0);
    text->addLayout(nameLine);
    text->addWidget(details_);

    // The icon and the word share one container, so update() shows or hides them together with a
    // single call.
    installedLabel_ = new QWidget(this);
    installedLabel_->setObjectName(QStringLiteral("installedLabel"));
    auto* installedLine = new QHBoxLayout(installedLabel_);
    installedLine->setContentsMargins(0, 0, 0, 0);
    installedLine->setSpacing(4);
    installedIcon_ = new QLabel(installedLabel_);
    installedText_ = new QLabel(tr("Installed"), installedLabel_);
    installedText_->setFont(DownloaderStyle::calloutFont());
    installedLine->addWidget(installedIcon_);
    installedLine->addWidget(installedText_);

    download_ = new QPushButton(tr("Download"), this);
    download_->setObjectName(QStringLiteral("downloadButton"));
    // When memory is enough, the advice is empty, and Qt then shows no tooltip at all.
    download_->setToolTip(memoryAdvice(model_, ram));
    download_->setAccessibleName(tr("Download %1").arg(QString::fromStdString(model_.name)));
    connect(download_, &QPushButton::clicked, this, [this] { emit downloadRequested(model_); });

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addLayout(text, 1);
    row->addWidget(installedLabel_, 0, Qt::AlignVCenter);
    row->addWidget(download_, 0, Qt::AlignVCenter);
    // This must come after every label above is created, because it writes to `details_`,
    // `installedText_`, `installedIcon_` and `badge_`.
    applyColours();
}

// Only one of the label and the button is visible at a time. `busy` disables the button even while
// it is hidden, so it is already disabled if the row later stops being installed during an
// install.
void CatalogRow::update(bool installed, bool busy) {
    installedLabel_->setVisible(installed);
    download_->setVisible(!installed);
    download_->setEnabled(!busy);
}

// A missing maker gives an empty start, so the line begins with " · ". The size uses decimal
// units: 1,234,000,000 bytes gives "1.2 GB". With no tier, the line reads "needs 8 GB of memory".
QString CatalogRow::details(const ListedModel& model) {
    return QString::fromStdString(model.maker.value_or("")) + QStringLiteral(" · ") +
           QString::asprintf("%.1f GB", static_cast<double>(model.bytes) / 1e9) +
           tr(" · needs %1 GB of memory").arg(neededMemory(model));
}

// The tier is read as gigabytes of memory.
int CatalogRow::neededMemory(const ListedModel& model) {
    return model.tier.value_or(8);
}

// A non-positive tier never gives advice. With `ram` 8 and tier 16, the text is "This computer has
// 8 GB of memory; this model wants 16 GB."; with `ram` 16 and tier 16, the text is empty.
QString CatalogRow::memoryAdvice(const ListedModel& model, std::uint64_t ram) {
    const int needed = neededMemory(model);
    if (needed == 0 || needed < 0 || static_cast<std::uint64_t>(needed) <= ram) return {};
    return tr("This computer has %1 GB of memory; this model wants %2 GB.").arg(ram).arg(needed);
}

// The base handler runs first. While applyColours runs, signals are blocked, so any palette change
// delivered to this row in that time is skipped. Colours are therefore applied once for each
// outside change, and applyColours does not run again inside itself.
void CatalogRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !signalsBlocked()) {
        const QSignalBlocker guard(this);
        applyColours();
    }
}

void CatalogRow::applyColours() {
    const QPalette& colours = palette();
    DownloaderStyle::setTextColor(details_, DownloaderStyle::secondaryText(colours));
    DownloaderStyle::setTextColor(installedText_, DownloaderStyle::secondaryText(colours));
    // The check mark is sized two pixels under the text line: a font height of 17 gives a 15-pixel
    // icon. The device pixel ratio keeps the icon sharp on high-density screens.
    const int iconSize = QFontMetrics(installedText_->font()).height() - 2;
    installedIcon_->setPixmap(SymbolIcon::pixmap(
        Symbol::check, DownloaderStyle::secondaryText(colours), iconSize, devicePixelRatioF()));
    // The badge fill is the green tint at 22% opacity on dark palettes and 15% on light ones,
    // which is about 38 of 255 in the style sheet's rgba. A radius of half the fixed height rounds
    // the ends into a pill shape.
    if (badge_) {
        QColor fill = DownloaderStyle::tint(colours);
        const QColor text = colours.color(QPalette::WindowText);
        fill.setAlphaF(DownloaderStyle::isDark(colours) ? 0.22f : 0.15f);
        const int height = QFontMetrics(badge_->font()).height() + 4;
        badge_->setFixedHeight(height);
        badge_->setStyleSheet(QStringLiteral("QLabel { background: rgba(%1, %2, %3, %4); color: "
                                             "%5; border-radius: %6px; padding: 0px 6px; }")
                                  .arg(fill.red())
                                  .arg(fill.green())
                                  .arg(fill.blue())
                                  .arg(fill.alpha())
                                  .arg(text.name())
                                  .arg(height / 2));
    }
}

} // namespace haldimere::downloader
