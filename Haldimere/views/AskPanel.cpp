// The ask panel mirrors AppModel's turns of one matter into turn views. Each change of the
// turns is matched view by view (by turn id), so a streamed piece of text touches no widget
// unless a turn's state changes, and the transcript is laid out again only when it does.
#include "Haldimere/views/AskPanel.h"

#include "Haldimere/state/AppModel.h"
#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/CitationSheet.h"
#include "Haldimere/views/Divider.h"
#include "Haldimere/views/Icons.h"
#include "Haldimere/views/MereColor.h"
#include "Haldimere/views/QuestionField.h"
#include "Haldimere/views/TurnView.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace haldimere::desktop {

namespace {

int transcriptMaximumWidth() {
    return Appearance::length(760);
}
int sendIconSize() {
    return Appearance::length(24);
}
// How close to its end, in pixels, the transcript counts as being at its end.
constexpr int followSlack = 8;

const std::vector<Turn>& turnsOf(const AppModel& app, const QString& matterID) {
    static const std::vector<Turn> none;
    const auto found = app.turns().find(matterID.toStdString());
    return found == app.turns().end() ? none : found->second;
}

} // namespace

AskPanel::AskPanel(AppModel& app, const QString& matterID, QWidget* parent)
    : QWidget(parent), app_(app), matterID_(matterID) {
    setObjectName(QStringLiteral("askPanel"));
    setMinimumWidth(Appearance::length(380));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Transcript: a column of at most 760 points, leading-aligned in the panel's width.
    transcript_ = new QScrollArea(this);
    transcript_->setObjectName(QStringLiteral("transcript"));
    transcript_->setFrameShape(QFrame::NoFrame);
    // The scroll area itself would take the keyboard without showing it; Tab goes through the
    // citation chips inside it instead, which it scrolls into view.
    transcript_->setFocusPolicy(Qt::NoFocus);
    transcript_->setWidgetResizable(true);
    transcript_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    transcript_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("transcriptContent"));
    auto* contentRow = new QHBoxLayout(content);
    contentRow->setContentsMargins(0, 0, 0, 0);
    contentRow->setSpacing(0);
    auto* columnWidget = new QWidget(content);
    columnWidget->setObjectName(QStringLiteral("transcriptColumn"));
    columnWidget->setMaximumWidth(transcriptMaximumWidth());
    column_ = new QVBoxLayout(columnWidget);
    column_->setContentsMargins(Appearance::margins(20));
    column_->setSpacing(Appearance::length(22));
    contentRow->addWidget(columnWidget, 1);
    contentRow->addStretch(0);

    introduction_ = new QWidget(columnWidget);
    introduction_->setObjectName(QStringLiteral("introduction"));
    auto* intro = new QVBoxLayout(introduction_);
    intro->setContentsMargins(0, 0, 0, 0);
    intro->setSpacing(Appearance::length(8));
    auto* introTitle = new QLabel(QStringLiteral("Ask a question"), introduction_);
    introTitle->setFont(Appearance::font(TextStyle::title3, QFont::DemiBold));
    introductionText_ = new QLabel(
        QStringLiteral("Answers quote these documents and cite their sources. Anything the "
                       "documents don't support is removed, and if they don't answer the "
                       "question, Haldimere says so."),
        introduction_);
    introductionText_->setWordWrap(true);
    introductionText_->setFont(Appearance::font(TextStyle::body));
    intro->addWidget(introTitle);
    intro->addWidget(introductionText_);
    column_->addWidget(introduction_);
    column_->addStretch(1);
    transcript_->setWidget(content);
    layout->addWidget(transcript_, 1);

    auto* divider = new Divider(Qt::Horizontal, this);
    layout->addWidget(divider);

    auto* input = new QWidget(this);
    input->setObjectName(QStringLiteral("inputRow"));
    auto* inputRow = new QHBoxLayout(input);
    inputRow->setContentsMargins(Appearance::margins(14));
    inputRow->setSpacing(Appearance::length(10));
    field_ = new QuestionField(input);
    sendButton_ = new QToolButton(input);
    sendButton_->setObjectName(QStringLiteral("sendButton"));
    sendButton_->setAutoRaise(true);
    sendButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    sendButton_->setIconSize(QSize(sendIconSize(), sendIconSize()));
    sendButton_->setToolTip(QStringLiteral("Send (Ctrl+Return)"));
    sendButton_->setAccessibleName(QStringLiteral("Send"));
    sendButton_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    sendButton_->setCursor(Qt::PointingHandCursor);
    inputRow->addWidget(field_, 1, Qt::AlignVCenter);
    inputRow->addWidget(sendButton_, 0, Qt::AlignVCenter);
    layout->addWidget(input);

    footer_ = new QLabel(QStringLiteral("Finds and quotes. Not legal or medical advice."), this);
    footer_->setObjectName(QStringLiteral("disclaimer"));
    footer_->setFont(Appearance::font(TextStyle::caption2));
    footer_->setAlignment(Qt::AlignHCenter);
    footer_->setContentsMargins(Appearance::margins(0, 0, 0, 8));
    layout->addWidget(footer_);

    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (sendButton_->isEnabled()) send();
        });
    }
    QScrollBar* bar = transcript_->verticalScrollBar();
    // Only the person's own scrolling decides whether the transcript follows its end.
    connect(bar, &QAbstractSlider::actionTriggered, this, [this, bar] {
        if (scrolling_) scrolling_->stop();
        following_ = bar->sliderPosition() >= bar->maximum() - followSlack;
    });
    connect(bar, &QAbstractSlider::rangeChanged, this, &AskPanel::followNewestTurn);
    connect(sendButton_, &QToolButton::clicked, this, &AskPanel::send);
    connect(field_, &QuestionField::submitted, this, &AskPanel::send);
    connect(field_, &QPlainTextEdit::textChanged, this, &AskPanel::updateInput);

    connect(&app_, &AppModel::turnsChanged, this, [this](const QString& matter) {
        if (matter == matterID_) syncTurns(true);
    });
    connect(&app_, &AppModel::modelChanged, this, &AskPanel::updateInput);
    connect(&app_, &AppModel::documentsChanged, this, &AskPanel::updateInput);
    connect(&app_, &AppModel::askingChanged, this, &AskPanel::updateInput);

    syncTurns(false);
    recolour();
}

void AskPanel::setMatterID(const QString& matterID) {
    if (matterID == matterID_) return;
    matterID_ = matterID;
    // Another matter's transcript is not followed unless its turn count moves it to its end.
    following_ = false;
    syncTurns(true);
}

bool AskPanel::focusQuestionField() {
    if (!field_->isEnabled() || !field_->isVisible()) return false;
    field_->setFocus(Qt::OtherFocusReason);
    return true;
}

QString AskPanel::placeholder() const {
    if (!app_.model().isReady()) return QStringLiteral("Choose a model first (top right)");
    if (app_.documents().empty()) return QStringLiteral("Add documents to ask about them");
    if (app_.asking()) return QStringLiteral("Reading…");
    return QStringLiteral("Ask about these documents");
}

bool AskPanel::canAsk() const {
    return app_.model().isReady() && !app_.documents().empty() && !app_.asking();
}

void AskPanel::send() {
    if (!canAsk()) return;
    const QString question = field_->text();
    if (question.isEmpty()) return;
    app_.ask(question.toStdString());
    field_->clear();
}

void AskPanel::syncTurns(bool scrollOnCountChange) {
    const std::vector<Turn>& turns = turnsOf(app_, matterID_);
    const std::size_t before = turnViews_.size();
    // Keep the views whose turns are still in place; rebuild from the first that differs.
    std::size_t kept = 0;
    while (kept < turnViews_.size() && kept < turns.size() &&
           turnViews_[kept]->turnID() == turns[kept].id) {
        turnViews_[kept]->setTurn(turns[kept]);
        ++kept;
    }
    while (turnViews_.size() > kept) {
        TurnView* view = turnViews_.back();
        turnViews_.pop_back();
        column_->removeWidget(view);
        // At once, not later: a stale view must not be painted or found meanwhile.
        delete view;
    }
    for (std::size_t i = kept; i < turns.size(); ++i) {
        auto* view = new TurnView(turns[i], introduction_->parentWidget());
        connect(view, &TurnView::citationOpened, this, &AskPanel::open);
        // Before the trailing stretch.
        column_->insertWidget(column_->count() - 1, view);
        turnViews_.push_back(view);
    }
    introduction_->setVisible(turns.empty());
    if (scrollOnCountChange && before != turns.size() && !turns.empty()) scrollToLastTurn();
}

void AskPanel::scrollToLastTurn() {
    // After the new turn is laid out, bring its bottom edge to the bottom of the view.
    QTimer::singleShot(0, this, [this] {
        if (turnViews_.empty()) return;
        transcript_->widget()->adjustSize();
        if (QLayout* layout = transcript_->widget()->layout()) layout->activate();
        TurnView* last = turnViews_.back();
        const int bottom = last->mapTo(transcript_->widget(), QPoint(0, last->height())).y() +
                           column_->contentsMargins().bottom();
        QScrollBar* bar = transcript_->verticalScrollBar();
        const int target =
            std::clamp(bottom - transcript_->viewport()->height(), bar->minimum(), bar->maximum());
        if (!scrolling_) {
            scrolling_ = new QVariantAnimation(this);
            scrolling_->setDuration(250);
            scrolling_->setEasingCurve(QEasingCurve::OutCubic);
            connect(scrolling_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
                transcript_->verticalScrollBar()->setValue(v.toInt());
            });
        }
        scrolling_->stop();
        scrolling_->setStartValue(bar->value());
        scrolling_->setEndValue(target);
        scrolling_->start();
        following_ = true;
    });
}

void AskPanel::followNewestTurn() {
    // The newest turn grows as its answer and chips arrive; its end stays in view.
    if (!following_) return;
    QScrollBar* bar = transcript_->verticalScrollBar();
    if (scrolling_ && scrolling_->state() == QAbstractAnimation::Running)
        scrolling_->setEndValue(bar->maximum());
    else
        bar->setValue(bar->maximum());
}

void AskPanel::updateInput() {
    const bool ask = canAsk();
    const bool ready = ask && !field_->text().isEmpty();
    // A disabled field loses the keyboard to the next control in the window (the model chip,
    // say, where a typed Space would open its sheet). The panel holds it meanwhile, inert, and
    // hands it back to the field when the field can take it again.
    if (!ask && window()->focusWidget() == field_) {
        fieldWaitsForFocus_ = true;
        setFocus(Qt::OtherFocusReason);
    }
    field_->setEnabled(ask);
    if (ask && fieldWaitsForFocus_) {
        fieldWaitsForFocus_ = false;
        QWidget* focus = window()->focusWidget();
        if (!focus || focus == this) focusQuestionField();
    }
    const QString prompt = placeholder();
    if (field_->placeholderText() != prompt) field_->setPlaceholderText(prompt);
    sendButton_->setEnabled(ready);
    const QColor colour =
        ready ? MereColor::forPalette(palette()) : Appearance::secondary(palette());
    sendButton_->setIcon(Icons::icon(Symbol::sendArrow, colour, sendIconSize()));
    sendButton_->setProperty("accent", ready);
}

void AskPanel::open(const Answer& answer, std::int64_t number) {
    shown_ = std::pair{answer, number};
    if (sheet_) sheet_->deleteLater();
    sheet_ = new CitationSheet(app_, answer, number, this);
    connect(sheet_, &QDialog::finished, this, [this, sheet = sheet_.data()] {
        if (sheet_ == sheet) {
            shown_.reset();
            sheet_->deleteLater();
            sheet_ = nullptr;
        }
    });
    sheet_->open();
}

void AskPanel::recolour() {
    QPalette secondary = introductionText_->palette();
    secondary.setColor(QPalette::WindowText, Appearance::secondary(palette()));
    introductionText_->setPalette(secondary);
    QPalette tertiary = footer_->palette();
    tertiary.setColor(QPalette::WindowText, Appearance::tertiary(palette()));
    footer_->setPalette(tertiary);
    updateInput();
}

void AskPanel::changeEvent(QEvent* event) {
    if (Appearance::isPaletteChange(event) && footer_) recolour();
    QWidget::changeEvent(event);
}

} // namespace haldimere::desktop
