// The window's root view. It reads the engine's signals and calls start and cancel; the window
// keeps the fixed width and takes the height its content needs.
#include "HaldimereModels/views/DownloaderView.h"

#include "HaldimereModels/engine/Downloader.h"
#include "HaldimereModels/views/CatalogRow.h"
#include "HaldimereModels/views/DownloaderStyle.h"
#include "HaldimereModels/views/StatusBox.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace haldimere::downloader {

// The rows are built once, from the catalog the engine holds at this moment. State,
// current-release and installed changes refresh the whole view; received-bytes and rate changes
// refresh only the status box. The width is fixed before refresh() because fitHeight() measures
// the layout at `windowWidth`.
DownloaderView::DownloaderView(Downloader& engine, std::uint64_t ram, QWidget* parent)
    : QWidget(parent), engine_(engine), ram_(ram) {
    setObjectName(QStringLiteral("downloaderView"));
    setWindowTitle(tr("Haldimere Models"));

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(22, 22, 22, 22);
    root->setSpacing(16);

    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    auto* title = new QLabel(tr("Haldimere Models"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(DownloaderStyle::titleFont());
    auto* about = new QLabel(tr("Downloads models for Haldimere. This app can reach the internet "
                                "but can't open your documents. Haldimere can open your "
                                "documents but can't reach the internet."),
                             this);
    about->setObjectName(QStringLiteral("headerText"));
    about->setWordWrap(true);
    // The colour is taken from the palette once, at construction.
    DownloaderStyle::setTextColor(about, DownloaderStyle::secondaryText(palette()));
    header->addWidget(title);
    header->addWidget(about);
    root->addLayout(header);

    notice_ = new QLabel(this);
    notice_->setObjectName(QStringLiteral("notice"));
    notice_->setWordWrap(true);
    notice_->setTextFormat(Qt::PlainText);
    DownloaderStyle::setTextColor(notice_, DownloaderStyle::warning(palette()));
    // The notice stays hidden until showNotice() is given text.
    notice_->hide();
    root->addWidget(notice_);

    status_ = new StatusBox(engine_, this);
    connect(status_, &StatusBox::backRequested, this, &DownloaderView::openHaldimere);
    root->addWidget(status_);

    auto* divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    root->addWidget(divider);

    list_ = new QScrollArea(this);
    list_->setObjectName(QStringLiteral("catalogList"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    // The scroll bar is always present, so the rows keep the same width whether or not the list
    // passes its height limit. The 8-pixel right margin on the rows keeps them clear of the scroll
    // bar.
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A transparent viewport lets the window background show behind the rows.
    list_->viewport()->setAutoFillBackground(false);
    listContent_ = new QWidget(list_);
    listContent_->setAutoFillBackground(false);
    auto* rows = new QVBoxLayout(listContent_);
    rows->setContentsMargins(0, 0, 8, 0);
    rows->setSpacing(12);
    const auto recommended = recommendedID();
    for (const auto& model : rowOrder(engine_.catalog())) {
        auto* row =
            new CatalogRow(model, recommended && *recommended == model.id(), ram_, listContent_);
        // Any earlier notice is cleared before the engine is asked to start the chosen release.
        connect(row, &CatalogRow::downloadRequested, this, [this](const ListedModel& chosen) {
            showNotice({});
            engine_.start(chosen);
        });
        rows->addWidget(row);
        rows_.push_back(row);
    }
    // The stretch keeps the rows at the top when they do not fill the list.
    rows->addStretch(1);
    list_->setWidget(listContent_);
    root->addWidget(list_);

    setWindowIcon(QApplication::windowIcon());
    connect(&engine_, &Downloader::stateChanged, this, &DownloaderView::refresh);
    connect(&engine_, &Downloader::currentChanged, this, &DownloaderView::refresh);
    connect(&engine_, &Downloader::receivedChanged, status_, &StatusBox::refresh);
    connect(&engine_, &Downloader::rateChanged, status_, &StatusBox::refresh);
    connect(&engine_, &Downloader::installedChanged, this, &DownloaderView::refresh);
    setFixedWidth(windowWidth);
    refresh();
}

// The cap is the memory, but never below 8. A candidate needs `bestFor` within the cap, and a tier
// within the cap if it has one; the highest `bestFor` wins, and on a tie the earlier entry stays.
// With ram 4 the cap is 8, so a release best for 8 beats one best for 16. If no candidate
// qualifies, the first release marked default is chosen; otherwise there is none.
std::optional<std::string> DownloaderView::recommendedID(const std::vector<ListedModel>& catalog,
                                                         std::uint64_t ram) {
    const std::int64_t cap = std::max<std::int64_t>(static_cast<std::int64_t>(ram), 8);
    const ListedModel* best = nullptr;
    for (const auto& model : catalog) {
        if (!model.bestFor || *model.bestFor > cap) continue;
        if (model.tier && *model.tier > cap) continue;
        if (!best || *model.bestFor > *best->bestFor) best = &model;
    }
    if (best) return best->id();
    for (const auto& model : catalog) {
        if (model.isDefault.value_or(false)) return model.id();
    }
    return std::nullopt;
}

std::optional<std::string> DownloaderView::recommendedID() const {
    return recommendedID(engine_.catalog(), ram_);
}

// Works on a copy. Tiers {16, absent, 8} come out as absent, 8, 16. Equal tiers go by bytes, and
// entries equal in both keep their catalog order.
std::vector<ListedModel> DownloaderView::rowOrder(const std::vector<ListedModel>& catalog) {
    std::vector<ListedModel> ordered = catalog;
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        const int tierA = a.tier.value_or(0);
        const int tierB = b.tier.value_or(0);
        if (tierA != tierB) return tierA < tierB;
        return a.bytes < b.bytes;
    });
    return ordered;
}

// The cut is made on raw bytes, not on the rounded value: 999,400,000 gives "999 MB", but
// 999,600,000 gives "1000 MB".
QString DownloaderView::size(std::int64_t bytes) {
    if (bytes < 1'000'000'000) return QString::asprintf("%.0f MB", bytes / 1e6);
    return QString::asprintf("%.2f GB", bytes / 1e9);
}

// 950,000 gives "950 KB/s", and 1,500,000 gives "1.5 MB/s".
QString DownloaderView::speed(double bytesPerSecond) {
    if (bytesPerSecond < 1'000'000) return QString::asprintf("%.0f KB/s", bytesPerSecond / 1e3);
    return QString::asprintf("%.1f MB/s", bytesPerSecond / 1e6);
}

void DownloaderView::setGoingBack(std::function<void()> goBack) {
    goBack_ = std::move(goBack);
}

// Does nothing until setGoingBack() has given a callback.
void DownloaderView::openHaldimere() {
    if (goBack_) goBack_();
}

// Showing or hiding the line changes the window height, so the height is fitted again.
void DownloaderView::showNotice(const QString& text) {
    notice_->setText(text);
    notice_->setVisible(!text.isEmpty());
    fitHeight();
}

// A row counts as installed when its identifier is found in the engine's installed list. While an
// install runs, every Download button is disabled and any notice is cleared.
void DownloaderView::refresh() {
    const bool busy = engine_.state().isBusy();
    const auto& installed = engine_.installed();
    for (auto* row : rows_) {
        const bool isInstalled =
            std::find(installed.begin(), installed.end(), row->model().id()) != installed.end();
        row->update(isInstalled, busy);
    }
    if (busy) showNotice({});
    status_->refresh();
    fitHeight();
}

void DownloaderView::fitHeight() {
    // The list is as tall as its rows, up to the limit; the window as tall as everything.
    const int rowsHeight = listContent_->layout()->sizeHint().height();
    // A list whose rows need 200 pixels gets 200; one whose rows need 600 gets 380 and scrolls.
    list_->setFixedHeight(std::min(rowsHeight, listHeightLimit));
    // Activating the layout first takes the new list height and any visibility changes into
    // account before the window is measured.
    layout()->activate();
    // Word-wrapped labels grow taller as they get narrower, so the height is asked for at the
    // fixed window width whenever the layout supports that.
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(windowWidth)
                                                     : layout()->totalSizeHint().height();
    setFixedHeight(height);
}

} // namespace haldimere::downloader
