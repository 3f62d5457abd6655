// PrivacyView: the probe runs on the global thread pool and its results come back through a
// future watcher owned by the sheet, so a test that ends after the sheet has closed is dropped.
#include "Haldimere/views/PrivacyView.h"

#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/DoneButton.h"
#include "Haldimere/views/MereMark.h"
#include "Haldimere/views/ScreenFit.h"
#include "Haldimere/views/SheetFrame.h"
#include "Haldimere/views/StatusColors.h"
#include "Haldimere/views/SystemSymbol.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFontDatabase>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace haldimere::desktop {

namespace {

// The team ID that `signedBy` gives a name before it. Any other team ID is shown bare.
constexpr const char* makersTeam = "K4TQ8WRZ3N";

// Makes a plain-text, word-wrapping label in the given text style. Wrapping is what gives the
// content its height for width, which `fitHeight` measures.
QLabel* wrapping(const QString& text, TextStyle style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(Appearance::font(style));
    return label;
}

} // namespace

QString PrivacyView::signedBy(const CodeIdentity& identity) {
    // With no team ID the copy counts as unsigned, whatever else the identity holds.
    if (!identity.teamID) return "Not signed";
    QString team = QString::fromStdString(*identity.teamID);
    if (team == makersTeam) return "glimmerstead (" + team + ")";
    return team;
}

QString PrivacyView::codeHash(const CodeIdentity& identity) {
    // With no code hash the row shows an em dash.
    if (!identity.cdhash) return QString(QChar(0x2014));
    // Only the first 20 characters are shown, followed by an ellipsis. A 40-character hash shows
    // as its first 20 plus "…". A hash of 20 characters or fewer shows whole, still with the
    // ellipsis.
    return QString::fromStdString(identity.cdhash->substr(0, 20)) + QChar(0x2026);
}

PrivacyView::PrivacyView(const CodeIdentity& identity, Probe probe, QWidget* parent)
    : QDialog(parent), probe_(probe ? std::move(probe)
                                    : Probe([](double seconds) { return ProveIt::run(seconds); })) {
    setObjectName("privacyView");
    setWindowTitle("Privacy and Prove It");
    SheetFrame::attach(*this);
    // `fitHeight` measures the content at this width, so the width must be fixed before any height
    // is computed.
    setFixedWidth(Appearance::length(620));

    // The content scrolls only when the screen is too short for all of it (large text on a
    // small screen); otherwise the sheet is as tall as its content.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("privacyScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The viewport and the content do not paint a background, so the sheet's own background shows
    // through.
    scroll->viewport()->setAutoFillBackground(false);
    content_ = new QWidget;
    content_->setAutoFillBackground(false);
    auto* stack = new QVBoxLayout(content_);
    stack->setSpacing(Appearance::length(18));
    stack->setContentsMargins(Appearance::margins(24));

    // Header: the mark and the title, then the Done button on the far side.
    auto* header = new QHBoxLayout;
    header->setSpacing(Appearance::length(10));
    auto* mark = new MereMark(this);
    mark->setFixedSize(Appearance::length(28), Appearance::length(28));
    header->addWidget(mark);
    auto* title = new QLabel("Haldimere can't connect to the internet", this);
    title->setFont(Appearance::font(TextStyle::title2, QFont::DemiBold));
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(new DoneButton(this));
    stack->addLayout(header);

    auto* enforced = wrapping(
        "Linux enforces this, not Haldimere. Before it opens anything, the app locks itself "
        "into a kernel sandbox without network permission, so the system refuses every "
        "connection it tries. You can check it yourself without trusting this app.",
        TextStyle::body, this);
    // Every label in `secondaryLabels_` is tinted by `restyle`, now and again on each palette
    // change.
    secondaryLabels_.push_back(enforced);
    stack->addWidget(enforced);

    // The live test.
    auto* gate = new QGroupBox("The Gate: prove it", this);
    auto* gateStack = new QVBoxLayout(gate);
    gateStack->setSpacing(Appearance::length(10));
    gateStack->setContentsMargins(Appearance::margins(12));
    gateStack->addWidget(wrapping("Haldimere will try to reach two servers on the internet right "
                                  "now. The gate stays shut.",
                                  TextStyle::callout, gate));
    tryButton_ = new QPushButton("Try to connect", gate);
    tryButton_->setObjectName("tryToConnect");
    // With auto-default off, the button does not become the dialog's default, so Return does not
    // start a test.
    tryButton_->setAutoDefault(false);
    connect(tryButton_, &QPushButton::clicked, this, &PrivacyView::prove);
    gateStack->addWidget(tryButton_, 0, Qt::AlignLeft);
    auto* rowsHolder = new QWidget(gate);
    rowsHolder->setObjectName("attemptRows");
    rows_ = new QVBoxLayout(rowsHolder);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(Appearance::length(10));
    // Stays hidden until a test has results; `showAttempts` shows it only when there are attempts.
    rowsHolder->hide();
    gateStack->addWidget(rowsHolder);
    stack->addWidget(gate);

    // The command anyone can run.
    auto* check = new QGroupBox("Check the app yourself", this);
    auto* checkStack = new QVBoxLayout(check);
    checkStack->setSpacing(Appearance::length(8));
    checkStack->setContentsMargins(Appearance::margins(12));
    checkStack->addWidget(wrapping("Paste this into a terminal:", TextStyle::callout, check));
    auto* commandBox = new QFrame(check);
    commandBox->setObjectName("commandBox");
    auto* commandRow = new QHBoxLayout(commandBox);
    commandRow->setContentsMargins(Appearance::margins(8));
    auto* command = new QLabel(CodeIdentity::verifyCommand, commandBox);
    command->setObjectName("verifyCommand");
    command->setTextFormat(Qt::PlainText);
    command->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    QFont callout = Appearance::font(TextStyle::callout);
    // `pixelSize()` is -1 when the font was set in points, so the monospace font copies whichever
    // unit the callout style uses, one smaller. A 13-pixel callout gives a 12-pixel command.
    if (callout.pixelSize() > 0)
        mono.setPixelSize(callout.pixelSize() - 1);
    else
        mono.setPointSizeF(callout.pointSizeF() - 1);
    command->setFont(mono);
    // The command is never cut short: it is what the user pastes.
    command->setMinimumWidth(command->sizeHint().width());
    commandRow->addWidget(command);
    commandRow->addStretch(1);
    auto* copy = new QPushButton("Copy", commandBox);
    copy->setObjectName("copyCommand");
    copy->setAutoDefault(false);
    copy->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The command is copied as the label shows it, from the same constant.
    connect(copy, &QPushButton::clicked, this, [] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(CodeIdentity::verifyCommand);
    });
    commandRow->addWidget(copy);
    checkStack->addWidget(commandBox);
    auto* caption = wrapping("It shows the app's kernel sandbox. You'll see NoNewPrivs: 1 and "
                             "Seccomp: 2, the filter that refuses every network socket.",
                             TextStyle::caption, check);
    secondaryLabels_.push_back(caption);
    checkStack->addWidget(caption);
    stack->addWidget(check);

    // This copy's facts.
    auto* facts = new QGroupBox("This copy of Haldimere", this);
    auto* grid = new QGridLayout(facts);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    grid->setContentsMargins(Appearance::margins(12));
    // Each row is the label, the object name of its value label, and the value's text.
    const std::pair<const char*, std::pair<const char*, QString>> rows[] = {
        {"Sandboxed", {"sandboxedValue", identity.sandboxed ? "Yes" : "No (development build)"}},
        {"Network permission", {"networkValue", identity.networkEntitlement ? "Present" : "None"}},
        {"Signed by", {"signedByValue", signedBy(identity)}},
        {"Code hash", {"codeHashValue", codeHash(identity)}},
    };
    int at = 0;
    for (const auto& [label, value] : rows) {
        auto* name = new QLabel(label, facts);
        name->setTextFormat(Qt::PlainText);
        name->setFont(Appearance::font(TextStyle::callout));
        secondaryLabels_.push_back(name);
        auto* shown = new QLabel(value.second, facts);
        // The object names let the value labels be found by name.
        shown->setObjectName(value.first);
        shown->setTextFormat(Qt::PlainText);
        shown->setFont(Appearance::font(TextStyle::callout));
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(name, at, 0);
        grid->addWidget(shown, at, 1);
        ++at;
    }
    grid->setColumnStretch(1, 1);
    stack->addWidget(facts);

    auto* limits = wrapping("What this doesn't cover: the security of this computer itself. "
                            "Another program or an administrator account could read your files.",
                            TextStyle::caption, this);
    secondaryLabels_.push_back(limits);
    stack->addWidget(limits);
    // Any height the estimate gives beyond the content goes below it, not between the parts.
    stack->addStretch(1);
    scroll->setWidget(content_);
    outer->addWidget(scroll);

    // The palette has not changed yet, so the secondary tint and the command box's fill are
    // applied once here.
    restyle();
    // The content's height is measured only after all parts are in place.
    fitHeight();
}

void PrivacyView::prove() {
    // A second press while a test runs does nothing. The button is also disabled for the whole
    // run.
    if (running_) return;
    running_ = true;
    attempts_.clear();
    // With the attempts cleared, this removes the old rows, hides their holder and turns the
    // button into a disabled "Trying…".
    showAttempts();
    // The watcher is a child of the sheet. If the sheet is destroyed first, the watcher goes with
    // it, `finished` is never handled, and the late results are dropped.
    auto* watcher = new QFutureWatcher<std::vector<ConnectionAttempt>>(this);
    connect(watcher, &QFutureWatcher<std::vector<ConnectionAttempt>>::finished, this,
            [this, watcher] {
                attempts_ = watcher->result();
                running_ = false;
                // The watcher is deleted later, not at once, because this runs inside its own
                // signal.
                watcher->deleteLater();
                showAttempts();
                emit testEnded();
            });
    // The task captures a copy of the probe, not `this`, so the worker thread never touches the
    // sheet. `timeout` applies to each target.
    watcher->setFuture(QtConcurrent::run([probe = probe_] { return probe(timeout); }));
}

void PrivacyView::showAttempts() {
    tryButton_->setText(running_ ? QString("Trying") + QChar(0x2026) : QString("Try to connect"));
    tryButton_->setEnabled(!running_);
    // Each item is one attempt's row layout. Its icon and text widgets are deleted, then their
    // layout items, then the row's own item.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QLayout* row = item->layout()) {
            while (QLayoutItem* part = row->takeAt(0)) {
                delete part->widget();
                delete part;
            }
        }
        delete item;
    }
    QWidget* holder = rows_->parentWidget();
    for (const auto& attempt : attempts_) {
        // A failed or timed-out attempt keeps this default: an orange question mark.
        QString symbol = "questionmark.circle";
        QColor colour = Appearance::orange(palette());
        switch (attempt.outcome.kind) {
        case ConnectionAttempt::Outcome::Kind::blockedBySystem:
            symbol = "hand.raised.fill";
            colour = StatusColors::green(palette());
            break;
        case ConnectionAttempt::Outcome::Kind::connected:
            symbol = "exclamationmark.octagon.fill";
            colour = StatusColors::red(palette());
            break;
        case ConnectionAttempt::Outcome::Kind::failed:
        case ConnectionAttempt::Outcome::Kind::timedOut:
            break;
        }
        auto* row = new QHBoxLayout;
        row->setSpacing(Appearance::length(8));
        auto* icon = new QLabel(holder);
        icon->setObjectName("attemptSymbol");
        // The symbol's name is kept as a property on the label, so it can be read back after the
        // pixmap is drawn.
        icon->setProperty("symbol", symbol);
        icon->setPixmap(
            SystemSymbol::pixmap(symbol, colour, Appearance::length(16), devicePixelRatioF()));
        // As tall as the first line of text, so the symbol sits on its middle.
        icon->setFixedSize(Appearance::length(16),
                           QFontMetrics(Appearance::font(TextStyle::callout)).height());
        icon->setAlignment(Qt::AlignCenter);
        auto* text = wrapping(QString::fromStdString(attempt.plain()), TextStyle::callout, holder);
        text->setObjectName("attemptText");
        QPalette tinted = text->palette();
        tinted.setColor(QPalette::WindowText, colour);
        text->setPalette(tinted);
        row->addWidget(icon, 0, Qt::AlignTop);
        row->addWidget(text, 1);
        rows_->addLayout(row);
        // These widgets are created after their holder may already be visible, and such children
        // are not shown on their own.
        icon->show();
        text->show();
    }
    // An empty result leaves no gap in the gate box.
    holder->setVisible(!attempts_.empty());
    // Rows added or removed change the content's height, so the sheet is resized to match.
    fitHeight();
}

void PrivacyView::restyle() {
    // A label's palette holds a copy of the colour, not a link to it, so the secondary colour must
    // be set again when the theme changes.
    for (QLabel* label : secondaryLabels_) {
        QPalette shaded = label->palette();
        shaded.setColor(QPalette::WindowText, Appearance::secondary(palette()));
        label->setPalette(shaded);
    }
    // The command box's fill is half the quaternary fill of the current palette, with rounded
    // corners. It is rebuilt here so that it follows light and dark themes.
    if (auto* box = findChild<QFrame*>("commandBox")) {
        box->setAutoFillBackground(false);
        box->setStyleSheet(QString("#commandBox { background: %1; border-radius: %2px; }")
                               .arg(Appearance::css(Appearance::withOpacity(
                                   Appearance::quaternaryFill(palette()), 0.5)))
                               .arg(Appearance::length(6)));
    }
}

void PrivacyView::fitHeight() {
    // The sheet is 620 wide and as tall as its content at that width.
    QLayout* stack = content_->layout();
    // `activate` brings the layout up to date with any rows just added or removed before it is
    // measured.
    stack->activate();
    // Wrapping labels make the height depend on the width. Without height-for-width, the plain
    // size hint is used.
    int height = stack->hasHeightForWidth() ? stack->totalHeightForWidth(width())
                                            : stack->totalSizeHint().height();
    // Content taller than the sheet's room on the screen is capped there, and the scroll area
    // scrolls the rest.
    setFixedHeight(std::min(height, ScreenFit::sheetHeight(parentWidget())));
}

void PrivacyView::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Only palette changes restyle. Attempt rows pick up new colours the next time they are
    // rebuilt.
    if (event->type() == QEvent::PaletteChange) restyle();
}

} // namespace haldimere::desktop
