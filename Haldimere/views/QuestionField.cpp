// The field's height follows its wrapped line count, which the plain-text layout keeps as the
// document's height, so growing costs nothing per keystroke beyond the edit itself.
#include "Haldimere/views/QuestionField.h"

#include "Haldimere/views/Appearance.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QScrollBar>

namespace haldimere::desktop {

QuestionField::QuestionField(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName(QStringLiteral("questionField"));
    setFrameShape(QFrame::NoFrame);
    setFont(Appearance::font(TextStyle::body));
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The height is set only by `fitHeight`, so the layout must not stretch the field.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    // The margin of 2 on each side is counted in `fitHeight`'s height.
    document()->setDocumentMargin(2);
    // The document's size changes whenever an edit or a new wrap width changes the line count. The
    // field then refits.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { fitHeight(); });
    fitHeight();
}

int QuestionField::visibleLines() const {
    // The plain-text layout reports its height in lines, not pixels. An empty field counts as 1
    // line, and 6 lines count as 4.
    const int lines = static_cast<int>(document()->documentLayout()->documentSize().height());
    return std::clamp(lines, 1, maximumLines);
}

void QuestionField::fitHeight() {
    const QFontMetrics metrics(font());
    const int margins = static_cast<int>(2 * document()->documentMargin()) +
                        contentsMargins().top() + contentsMargins().bottom();
    // With a line spacing of 17, 3 lines, a document margin of 2 and no contents margins, the
    // height is 3 × 17 + 4 = 55.
    setFixedHeight(visibleLines() * metrics.lineSpacing() + margins);
    // The scroll bar appears only when the text runs past four lines.
    const bool overflows = document()->documentLayout()->documentSize().height() > maximumLines;
    setVerticalScrollBarPolicy(overflows ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

void QuestionField::keyPressEvent(QKeyEvent* event) {
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Shift+Return goes on to the base class, which starts a new line.
    if (isReturn && !(event->modifiers() & Qt::ShiftModifier)) {
        event->accept();
        emit submitted();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void QuestionField::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    // A new width can rewrap the text, so the height is fitted again.
    fitHeight();
}

void QuestionField::changeEvent(QEvent* event) {
    QPlainTextEdit::changeEvent(event);
    // A new font changes the line spacing each line takes.
    if (event->type() == QEvent::FontChange) fitHeight();
}

} // namespace haldimere::desktop
