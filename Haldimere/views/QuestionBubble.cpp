// The bubble measures and draws its text with the same word wrapping, so its height always
// holds every line.
#include "Haldimere/views/QuestionBubble.h"

#include "Haldimere/views/Appearance.h"

#include <QPainter>

namespace haldimere::desktop {

namespace {
// Both paddings are computed on each call, so they follow Appearance::length's scaling.
int horizontalPadding() {
    return Appearance::length(12);
}
int verticalPadding() {
    return Appearance::length(8);
}
// `sizeHint`, `heightForWidth` and `paintEvent` share these flags, so measuring and drawing wrap
// the text the same way.
constexpr int textFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
} // namespace

QuestionBubble::QuestionBubble(const QString& text, QWidget* parent)
    : QWidget(parent), text_(text) {
    setFont(Appearance::font(TextStyle::body, QFont::Medium));
    QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The text is painted, not held in a label, so it is given to accessibility here.
    setAccessibleName(text);
    setToolTip(QString());
}

QSize QuestionBubble::sizeHint() const {
    const QFontMetrics metrics(font());
    // In a 100000-pixel box the text wraps only at its own line breaks, so this is the question's
    // width on one line.
    const QRect line = metrics.boundingRect(QRect(0, 0, 100000, 100000), textFlags, text_);
    // Text 200 wide with 12-pixel padding gives 200 + 24 + 1 = 225.
    return {line.width() + 2 * horizontalPadding() + 1, line.height() + 2 * verticalPadding()};
}

QSize QuestionBubble::minimumSizeHint() const {
    // The bubble may shrink to 80 pixels wide, or less if its text is shorter, and to one line
    // tall.
    return {std::min(sizeHint().width(), 80),
            QFontMetrics(font()).height() + 2 * verticalPadding()};
}

int QuestionBubble::heightForWidth(int width) const {
    const QFontMetrics metrics(font());
    // At least one pixel is left for the text, so a width at or below the padding still measures.
    const int textWidth = std::max(1, width - 2 * horizontalPadding());
    return metrics.boundingRect(QRect(0, 0, textWidth, 100000), textFlags, text_).height() +
           2 * verticalPadding();
}

void QuestionBubble::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Appearance::withOpacity(Appearance::quaternaryFill(palette()), 0.6));
    // The fill is the quaternary fill at 60% opacity, across the whole widget.
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect().adjusted(horizontalPadding(), verticalPadding(), -horizontalPadding(),
                                     -verticalPadding()),
                     textFlags, text_);
}

} // namespace haldimere::desktop
