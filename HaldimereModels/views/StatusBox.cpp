// The status box reads the engine only; its buttons call the engine's start and cancel.
#include "HaldimereModels/views/StatusBox.h"

#include "HaldimereModels/views/DownloaderStyle.h"
#include "HaldimereModels/views/DownloaderView.h"
#include "HaldimereModels/views/Spinner.h"
#include "HaldimereModels/views/SymbolIcon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace haldimere::downloader {
namespace {

// Builds an icon-and-text row and hands both labels back through the reference parameters, so the
// caller can keep them as members. The icon is top-aligned so it stays beside the first line when
// the text wraps. Plain-text format stops engine-supplied failure strings from being read as
// markup, and mouse selection lets the user copy them.
QWidget* outcomeLine(QWidget* parent, QLabel*& icon, QLabel*& text, const char* textName) {
    auto* line = new QWidget(parent);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    icon = new QLabel(line);
    text = new QLabel(line);
    text->setObjectName(QString::fromLatin1(textName));
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(text, 1);
    return line;
}

} // namespace

// Builds all four state panels up front in one vertical layout. refresh() then shows at most one
// of them, so changing state only toggles visibility. Colours are applied before the first refresh
// because applyColours reaches into labels and the Back button that the panels create.
StatusBox::StatusBox(Downloader& engine, QWidget* parent) : QFrame(parent), engine_(engine) {
    setObjectName(QStringLiteral("statusBox"));
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(14, 14, 14, 14);
    box->setSpacing(8);

    name_ = new QLabel(this);
    name_->setObjectName(QStringLiteral("statusName"));
    name_->setFont(DownloaderStyle::headlineFont());
    name_->setTextFormat(Qt::PlainText);
    box->addWidget(name_);

    // Downloading: the bar, then the counts on the left and Cancel on the right.
    downloading_ = new QWidget(this);
    auto* downloading = new QVBoxLayout(downloading_);
    downloading->setContentsMargins(0, 0, 0, 0);
    downloading->setSpacing(8);
    progress_ = new QProgressBar(downloading_);
    progress_->setObjectName(QStringLiteral("progress"));
    progress_->setTextVisible(false);
    // A 0–1000 range gives the bar per-mille steps; refresh() maps the received fraction onto it.
    progress_->setRange(0, 1000);
    progress_->setFixedHeight(8);
    downloading->addWidget(progress_);
    auto* counts = new QHBoxLayout;
    counts->setSpacing(12);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    amount_ = new QLabel(downloading_);
    amount_->setObjectName(QStringLiteral("amount"));
    amount_->setFont(DownloaderStyle::calloutFont());
    rateLine_ = new QLabel(downloading_);
    rateLine_->setObjectName(QStringLiteral("rateLine"));
    rateLine_->setFont(DownloaderStyle::captionFont());
    lines->addWidget(amount_);
    lines->addWidget(rateLine_);
    counts->addLayout(lines, 1);
    auto* cancel = new QPushButton(tr("Cancel"), downloading_);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    // Cancel only asks the engine to stop. The box itself changes only when refresh() is next
    // called and reads the engine's new state.
    connect(cancel, &QPushButton::clicked, this, [this] { engine_.cancel(); });
    counts->addWidget(cancel, 0, Qt::AlignVCenter);
    downloading->addLayout(counts);
    box->addWidget(downloading_);

    // Verifying: a spinner and one line.
    verifying_ = new QWidget(this);
    auto* verifying = new QHBoxLayout(verifying_);
    verifying->setContentsMargins(0, 0, 0, 0);
    verifying->setSpacing(8);
    // The spinner lives inside verifying_, so hiding that panel hides the spinner and stops its
    // timer through Spinner's hideEvent.
    spinner_ = new Spinner(verifying_);
    spinner_->setObjectName(QStringLiteral("spinner"));
    auto* checking = new QLabel(tr("Checking every file against its fingerprint…"), verifying_);
    checking->setObjectName(QStringLiteral("checkingText"));
    checking->setFont(DownloaderStyle::calloutFont());
    verifying->addWidget(spinner_);
    verifying->addWidget(checking, 1);
    box->addWidget(verifying_);

    // Done: the outcome, then the way back.
    done_ = new QWidget(this);
    auto* done = new QVBoxLayout(done_);
    done->setContentsMargins(0, 0, 0, 0);
    done->setSpacing(10);
    done->addWidget(outcomeLine(done_, doneIcon_, doneText_, "doneText"));
    doneText_->setText(tr("Ready. Every file matches its fingerprint."));
    auto* back = new QPushButton(tr("Back to Haldimere"), done_);
    back->setObjectName(QStringLiteral("backButton"));
    back->setDefault(true);
    back->setAutoDefault(true);
    connect(back, &QPushButton::clicked, this, &StatusBox::backRequested);
    back->setMinimumWidth(back->sizeHint().width() + 16);
    done->addWidget(back, 0, Qt::AlignLeft);
    box->addWidget(done_);

    // Failed: the sentence, then Try Again with the same release.
    failed_ = new QWidget(this);
    auto* failed = new QVBoxLayout(failed_);
    failed->setContentsMargins(0, 0, 0, 0);
    failed->setSpacing(10);
    failed->addWidget(outcomeLine(failed_, failedIcon_, failureText_, "failureText"));
    auto* again = new QPushButton(tr("Try Again"), failed_);
    again->setObjectName(QStringLiteral("tryAgainButton"));
    connect(again, &QPushButton::clicked, this, [this] {
        // Restarts with the engine's current release; the null check makes the click do nothing
        // when there is none.
        if (engine_.current()) engine_.start(*engine_.current());
    });
    again->setMinimumWidth(again->sizeHint().width() + 16);
    failed->addWidget(again, 0, Qt::AlignLeft);
    box->addWidget(failed_);

    applyColours();
    refresh();
}

// Shows the whole box only when there is a current release and the engine is not idle, then the
// one panel whose case matches the state. Every label is rewritten on each call, including labels
// in hidden panels, so whichever panel appears next already holds current text.
void StatusBox::refresh() {
    using Case = Downloader::State::Case;
    const auto& state = engine_.state();
    const auto& current = engine_.current();
    setVisible(current && state.value != Case::idle);
    if (!current) return;
    name_->setText(QString::fromStdString(current->name));
    downloading_->setVisible(state.value == Case::downloading);
    verifying_->setVisible(state.value == Case::verifying);
    done_->setVisible(state.value == Case::done);
    failed_->setVisible(state.value == Case::failed);

    // The total is floored at 1 so a release of zero bytes does not divide by zero. With 250,000
    // of 1,000,000 bytes received, the fraction is 0.25 and the bar reads 250; the clamp holds an
    // overshoot at 1000.
    const double total = std::max<double>(static_cast<double>(current->bytes), 1.0);
    const double fraction = std::clamp(static_cast<double>(engine_.received()) / total, 0.0, 1.0);
    progress_->setValue(static_cast<int>(fraction * 1000));
    amount_->setText(DownloaderView::size(engine_.received()) + tr(" of ") +
                     DownloaderView::size(current->bytes));
    // Until the engine reports a positive rate, the line says Starting… instead of a speed and the
    // time left.
    if (engine_.rate() > 0) {
        rateLine_->setText(DownloaderView::speed(engine_.rate()) + QStringLiteral(" · ") +
                           QString::fromStdString(engine_.remaining()));
    } else {
        rateLine_->setText(tr("Starting…"));
    }
    failureText_->setText(QString::fromStdString(state.failure));
}

void StatusBox::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Insetting by half a pixel keeps the antialiased rounded edge inside the widget. The fill
    // goes first so QFrame's own frame paints on top of it.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(shape, DownloaderStyle::boxFill(palette()));
    QFrame::paintEvent(event);
}

void StatusBox::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    // While the guard lives, signalsBlocked() is true, so a palette change that arrives during
    // applyColours is not handled a second time.
    if (event->type() == QEvent::PaletteChange && !signalsBlocked()) {
        const QSignalBlocker guard(this);
        applyColours();
    }
}

// Recolours the text, redraws both outcome icons at the done text's font height in the current
// palette's colours and scale, and tints the progress bar and the Back button. It runs at
// construction and on each palette change, so the colours follow the theme.
void StatusBox::applyColours() {
    const QPalette& colours = palette();
    DownloaderStyle::setTextColor(rateLine_, DownloaderStyle::secondaryText(colours));
    DownloaderStyle::setTextColor(doneText_, DownloaderStyle::success(colours));
    DownloaderStyle::setTextColor(failureText_, DownloaderStyle::warning(colours));
    const int iconSize = QFontMetrics(doneText_->font()).height();
    doneIcon_->setPixmap(SymbolIcon::pixmap(Symbol::sealedCheck, DownloaderStyle::success(colours),
                                            iconSize, devicePixelRatioF()));
    failedIcon_->setPixmap(SymbolIcon::pixmap(Symbol::warning, DownloaderStyle::warning(colours),
                                              iconSize, devicePixelRatioF()));
    QPalette bar = progress_->palette();
    bar.setColor(QPalette::Highlight, DownloaderStyle::tint(colours));
    progress_->setPalette(bar);
    // The Back button has no member of its own, so it is found by the object name the constructor
    // gave it.
    auto* back = findChild<QPushButton*>(QStringLiteral("backButton"));
    QPalette prominent = back->palette();
    prominent.setColor(QPalette::Button, DownloaderStyle::buttonTint());
    prominent.setColor(QPalette::ButtonText, Qt::white);
    back->setPalette(prominent);
}

} // namespace haldimere::downloader
