// A turn view swaps its lower part only when the turn's outcome changes, so the many streaming
// updates of a running answer cost a comparison each and never re-lay-out the transcript.
#include "Haldimere/views/TurnView.h"

#include "Haldimere/views/AnswerView.h"
#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/Icons.h"
#include "Haldimere/views/QuestionBubble.h"
#include "Haldimere/views/Spinner.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace haldimere::desktop {

// An error takes precedence over an answer, and a turn with neither counts as running.
TurnView::Outcome TurnView::outcomeOf(const Turn& turn) {
    if (turn.error) return Outcome::failed;
    if (turn.answer) return Outcome::answered;
    return Outcome::running;
}

// The text switches once the first streamed piece arrives.
QString TurnView::progressText(const Turn& turn) {
    return turn.streaming.empty() ? QStringLiteral("Searching this matter…")
                                  : QStringLiteral("Writing, then checking every citation…");
}

TurnView::TurnView(const Turn& turn, QWidget* parent) : QWidget(parent), id_(turn.id) {
    setObjectName(QStringLiteral("turnView"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(Appearance::length(10));

    // The bubble hugs a short question and wraps a long one at the column's width.
    bubble_ = new QuestionBubble(QString::fromStdString(turn.question), this);
    bubble_->setObjectName(QStringLiteral("questionBubble"));
    auto* bubbleRow = new QHBoxLayout;
    bubbleRow->setContentsMargins(0, 0, 0, 0);
    bubbleRow->addWidget(bubble_, 1);
    bubbleRow->addStretch(0);
    layout_->addLayout(bubbleRow);

    // outcome_ must be set before showOutcome, which switches on it.
    outcome_ = outcomeOf(turn);
    streamingStarted_ = !turn.streaming.empty();
    showOutcome(turn);
    recolour();
}

void TurnView::setTurn(const Turn& turn) {
    const Outcome outcome = outcomeOf(turn);
    // A change of outcome rebuilds the lower part, then recolour() styles the new labels, which
    // start with default colours.
    if (outcome != outcome_) {
        outcome_ = outcome;
        streamingStarted_ = !turn.streaming.empty();
        showOutcome(turn);
        recolour();
        return;
    }
    // While running, only the switch between no streamed text and some changes the label.
    // progressLabel_ is non-null here because showOutcome built it for the running case.
    if (outcome == Outcome::running && streamingStarted_ != !turn.streaming.empty()) {
        streamingStarted_ = !turn.streaming.empty();
        progressLabel_->setText(progressText(turn));
    }
}

void TurnView::showOutcome(const Turn& turn) {
    // The old view owns any previous labels, so deleting it leaves their pointers dangling.
    // Clearing them keeps recolour() from touching deleted widgets.
    if (outcomeView_) {
        layout_->removeWidget(outcomeView_);
        delete outcomeView_;
    }
    progressLabel_ = nullptr;
    errorIcon_ = nullptr;
    errorLabel_ = nullptr;

    switch (outcome_) {
    case Outcome::failed: {
        outcomeView_ = new QWidget(this);
        outcomeView_->setObjectName(QStringLiteral("errorLine"));
        auto* row = new QHBoxLayout(outcomeView_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(Appearance::length(6));
        errorIcon_ = new QLabel(outcomeView_);
        errorIcon_->setFixedSize(Appearance::length(16), Appearance::length(16));
        // turn.error is dereferenced only here, where outcomeOf chose failed because it was set.
        errorLabel_ = new QLabel(QString::fromStdString(*turn.error), outcomeView_);
        errorLabel_->setObjectName(QStringLiteral("errorText"));
        // PlainText keeps the error text from being read as rich text.
        errorLabel_->setTextFormat(Qt::PlainText);
        errorLabel_->setWordWrap(true);
        errorLabel_->setFont(Appearance::font(TextStyle::body));
        errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(errorIcon_, 0, Qt::AlignTop);
        row->addWidget(errorLabel_, 1);
        break;
    }
    case Outcome::answered: {
        // turn.answer is set whenever outcomeOf chose answered, because an error would have chosen
        // failed first.
        auto* view = new AnswerView(*turn.answer, this);
        // The citation signal is forwarded unchanged.
        connect(view, &AnswerView::citationOpened, this, &TurnView::citationOpened);
        outcomeView_ = view;
        break;
    }
    case Outcome::running: {
        outcomeView_ = new QWidget(this);
        outcomeView_->setObjectName(QStringLiteral("progressLine"));
        auto* row = new QHBoxLayout(outcomeView_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(Appearance::length(8));
        row->addWidget(new Spinner(outcomeView_, Appearance::length(14)), 0, Qt::AlignVCenter);
        progressLabel_ = new QLabel(progressText(turn), outcomeView_);
        progressLabel_->setObjectName(QStringLiteral("progressText"));
        progressLabel_->setFont(Appearance::font(TextStyle::body));
        row->addWidget(progressLabel_, 1, Qt::AlignVCenter);
        break;
    }
    }
    // The outcome view is appended after the bubble row, so it always sits below the question.
    layout_->addWidget(outcomeView_);
}

void TurnView::recolour() {
    // The colours come from this view's palette, and each label gets its own copy with only
    // WindowText overridden.
    const QPalette& colours = palette();
    if (progressLabel_) {
        QPalette own = progressLabel_->palette();
        own.setColor(QPalette::WindowText, Appearance::secondary(colours));
        progressLabel_->setPalette(own);
    }
    if (errorLabel_) {
        const QColor orange = Appearance::orange(colours);
        QPalette own = errorLabel_->palette();
        own.setColor(QPalette::WindowText, orange);
        errorLabel_->setPalette(own);
        // errorIcon_ is created together with errorLabel_ in the failed case, so it is non-null
        // here.
        errorIcon_->setPixmap(
            Icons::pixmap(Symbol::warning, orange, Appearance::length(16), devicePixelRatioF()));
    }
}

void TurnView::changeEvent(QEvent* event) {
    // A palette change, such as switching to a dark appearance, re-derives the secondary and
    // orange colours.
    if (Appearance::isPaletteChange(event)) recolour();
    QWidget::changeEvent(event);
}

} // namespace haldimere::desktop
