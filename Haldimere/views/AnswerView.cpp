// The answer view builds its widgets once per answer; a palette change only recolours them, so
// the transcript never rebuilds an answer that is already on screen.
#include "Haldimere/views/AnswerView.h"

#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/FlowChips.h"
#include "Haldimere/views/Icons.h"
#include "Haldimere/views/MereColor.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace haldimere::desktop {

namespace {

// Three design points of extra space between the answer's lines, scaled to the application font at
// each recolour; with a 26-pixel body font this is round(3 × 26 / 13) = 6 pixels.
int answerLineSpacing() {
    return Appearance::length(3);
}

// Plain text format keeps titles and notes from being read as rich text; word wrap lets them
// shrink with the transcript column.
QLabel* makeLabel(const QString& text, TextStyle style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(Appearance::font(style));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

// For example, "a [1] b [2" gives one range {2, 3}, since the "[" at 8 has no later "]". "[a[b]"
// gives {0, 5}, because the inner "[" lies inside the first group.
QList<AnswerView::Range> AnswerView::markedRanges(const QString& text) {
    QList<Range> ranges;
    qsizetype position = 0;
    while (true) {
        const qsizetype open = text.indexOf(QLatin1Char('['), position);
        if (open < 0) break;
        const qsizetype close = text.indexOf(QLatin1Char(']'), open + 1);
        if (close < 0) break;
        ranges.append({open, close - open + 1});
        position = close + 1;
    }
    return ranges;
}

// Text between ranges and inside them is HTML-escaped, so a "<" or "&" in the answer shows as
// written. Only the span tags added here are markup. With pre-wrap, the answer's own spaces and
// line breaks survive. The accent colour is written into each span, so a new palette needs a new
// string.
QString AnswerView::renderedHtml(const QString& text, const QColor& accent, int lineSpacing) {
    QString html = QStringLiteral("<p style=\"margin:0; white-space:pre-wrap; line-height:%1px; "
                                  "-qt-line-height-type:line-distance;\">")
                       .arg(lineSpacing);
    qsizetype position = 0;
    for (const Range& range : markedRanges(text)) {
        html += text.mid(position, range.start - position).toHtmlEscaped();
        html += QStringLiteral("<span style=\"color:%1; font-weight:600;\">").arg(accent.name());
        html += text.mid(range.start, range.length).toHtmlEscaped();
        html += QStringLiteral("</span>");
        position = range.start + range.length;
    }
    html += text.mid(position).toHtmlEscaped();
    html += QStringLiteral("</p>");
    return html;
}

// The third argument picks the pronoun that agrees with the count. A figures count of 2 gives "2
// sentences removed: no passage contained their figures."
QStringList AnswerView::removalNotes(const CheckedAnswer& checked) {
    QStringList notes;
    if (const auto n = checked.droppedUnsupported; n >= 1)
        notes << QStringLiteral("%1 sentence%2 removed: no passage contained %3 figures.")
                     .arg(n)
                     .arg(n == 1 ? QString() : QStringLiteral("s"))
                     .arg(n == 1 ? QStringLiteral("its") : QStringLiteral("their"));
    // A count of 1 leaves the plural suffix empty: "1 sentence without a citation removed."
    if (const auto m = checked.droppedUncited; m >= 1)
        notes << QStringLiteral("%1 sentence%2 without a citation removed.")
                     .arg(m)
                     .arg(m == 1 ? QString() : QStringLiteral("s"));
    return notes;
}

// Builds either the not-found headline and detail, or the answer text and chips. The first leaves
// text_ and chips_ null and the second leaves notFoundIcon_ null, so recolour checks each pointer
// before it uses it. The removal notes follow in both cases.
AnswerView::AnswerView(Answer answer, QWidget* parent)
    : QWidget(parent), answer_(std::move(answer)) {
    setObjectName(QStringLiteral("answerView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Appearance::length(10));

    if (answer_.isNotFound()) {
        auto* headline = new QWidget(this);
        auto* row = new QHBoxLayout(headline);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(Appearance::length(6));
        notFoundIcon_ = new QLabel(headline);
        notFoundIcon_->setFixedSize(Appearance::length(16), Appearance::length(16));
        auto* title = makeLabel(QString::fromUtf8(Citations::notFound), TextStyle::body, headline);
        title->setObjectName(QStringLiteral("notFoundTitle"));
        row->addWidget(notFoundIcon_, 0, Qt::AlignVCenter);
        row->addWidget(title, 1);
        // Kept in a list so that recolour can reapply the secondary shade after each palette
        // change.
        secondaryLabels_ << title;
        layout->addWidget(headline);
        // modelCalled tells a search that found passages the model couldn't answer from apart from
        // a search that found nothing at all.
        auto* detail = makeLabel(
            answer_.modelCalled ? QStringLiteral("The passages found didn't support an answer.")
                                : QStringLiteral("Nothing in this matter matched the question."),
            TextStyle::caption, this);
        detail->setObjectName(QStringLiteral("notFoundDetail"));
        tertiaryLabels_ << detail;
        layout->addWidget(detail);
    } else {
        text_ = new QLabel(this);
        text_->setObjectName(QStringLiteral("answerText"));
        text_->setFont(Appearance::font(TextStyle::body));
        text_->setTextFormat(Qt::RichText);
        text_->setWordWrap(true);
        text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        layout->addWidget(text_);
        // The chip only reports a citation number; the lambda adds this view's answer, so the
        // receiver knows which answer's passage to show.
        chips_ = new FlowChips(answer_.checked.citedPassages(), answer_, this);
        connect(chips_, &FlowChips::opened, this,
                [this](std::int64_t number) { emit citationOpened(answer_, number); });
        layout->addWidget(chips_);
    }

    const QStringList notes = removalNotes(answer_.checked);
    for (qsizetype i = 0; i < notes.size(); ++i) {
        auto* note = makeLabel(notes[i], TextStyle::caption, this);
        // Numbered from 1, in the order removalNotes returns them.
        note->setObjectName(QStringLiteral("removalNote%1").arg(i + 1));
        tertiaryLabels_ << note;
        layout->addWidget(note);
    }
    // The answer label is created empty, and this first call also fills in its text.
    recolour();
}

// The whole rich text is rendered again because the accent is baked into its spans. The icon is
// redrawn at the current device pixel ratio. Each label gets a copy of its own palette with only
// WindowText changed.
void AnswerView::recolour() {
    const QPalette& colours = palette();
    if (text_)
        text_->setText(renderedHtml(QString::fromStdString(answer_.checked.text()),
                                    MereColor::forPalette(colours), answerLineSpacing()));
    if (notFoundIcon_)
        notFoundIcon_->setPixmap(Icons::pixmap(Symbol::magnifyingGlass,
                                               Appearance::secondary(colours),
                                               Appearance::length(16), devicePixelRatioF()));
    for (QLabel* label : std::as_const(secondaryLabels_)) {
        QPalette own = label->palette();
        own.setColor(QPalette::WindowText, Appearance::secondary(colours));
        label->setPalette(own);
    }
    for (QLabel* label : std::as_const(tertiaryLabels_)) {
        QPalette own = label->palette();
        own.setColor(QPalette::WindowText, Appearance::tertiary(colours));
        label->setPalette(own);
    }
}

void AnswerView::changeEvent(QEvent* event) {
    if (Appearance::isPaletteChange(event)) {
        // Setting the labels' own palettes below sends them palette changes, not this view.
        recolour();
    }
    QWidget::changeEvent(event);
}

} // namespace haldimere::desktop
