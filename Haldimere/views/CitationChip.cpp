// Citation chips are painted rather than styled so that the capsule, its outline and the two
// fonts line up exactly and follow the accent colour on every repaint.
#include "Haldimere/views/CitationChip.h"

#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/FocusRing.h"
#include "Haldimere/views/MereColor.h"

#include <QPainter>
#include <QPainterPath>

namespace haldimere::desktop {

namespace {
int horizontalPadding() {
    return Appearance::length(10);
}
int verticalPadding() {
    return Appearance::length(5);
}
int spacing() {
    return Appearance::length(6);
}
} // namespace

CitationChip::CitationChip(std::int64_t number, const QString& place, QWidget* parent)
    : QAbstractButton(parent), number_(number), place_(place) {
    // The drawn label comes from number_ and place_ directly, so this text mainly serves the
    // button's own text and not the painting.
    setText(QString::number(number) + QLatin1Char(' ') + place);
    setToolTip(place);
    setAccessibleName(QStringLiteral("Citation %1: %2").arg(number).arg(place));
    setCursor(Qt::PointingHandCursor);
    // Only Tab gives the chip focus, not a click, so the focus ring appears only after keyboard
    // navigation.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Uses the same padding, spacing and fonts as paintEvent. If the lengths come out as 10, 6 and 5,
// a number advancing 7 and a place advancing 80 give 10+7+6+80+10 = 113 wide, and the taller
// font's height plus 10 high.
QSize CitationChip::sizeHint() const {
    const QFontMetrics bold(Appearance::font(TextStyle::caption, QFont::Bold));
    const QFontMetrics plain(Appearance::font(TextStyle::caption));
    const int width = horizontalPadding() + bold.horizontalAdvance(QString::number(number_)) +
                      spacing() + plain.horizontalAdvance(place_) + horizontalPadding();
    const int height = std::max(bold.height(), plain.height()) + 2 * verticalPadding();
    return {width, height};
}

void CitationChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = MereColor::forPalette(palette());
    const QRectF bounds = QRectF(rect());
    // A corner radius of half the height makes both ends semicircles, giving the capsule shape.
    const double radius = bounds.height() / 2.0;

    painter.setPen(Qt::NoPen);
    // Pressed is tested before hover, so pressing while hovered shows 0.18. Hover gives 0.12 and
    // rest 0.08.
    painter.setBrush(Appearance::withOpacity(accent, isDown() ? 0.18 : underMouse() ? 0.12 : 0.08));
    painter.drawRoundedRect(bounds, radius, radius);
    // The outline is stroked inside the chip's bounds: half a point in from each edge.
    const QRectF outline = bounds.adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Appearance::withOpacity(accent, 0.25), 1.0));
    // The radius comes from the inset rectangle's own height, so the outline keeps a true capsule
    // shape.
    painter.drawRoundedRect(outline, outline.height() / 2.0, outline.height() / 2.0);
    // The ring is painted after the fill and outline, so it lies over them but under the text.
    if (hasFocus()) FocusRing::paint(painter, rect(), radius, palette());

    const QFont boldFont = Appearance::font(TextStyle::caption, QFont::Bold);
    const QFont plainFont = Appearance::font(TextStyle::caption);
    const QString numberText = QString::number(number_);
    int x = horizontalPadding();
    painter.setFont(boldFont);
    painter.setPen(accent);
    // The box is exactly the number's advance, as in sizeHint, so the place starts where the size
    // was measured for it.
    const QRect numberRect(x, 0, QFontMetrics(boldFont).horizontalAdvance(numberText), height());
    painter.drawText(numberRect, Qt::AlignVCenter | Qt::AlignLeft, numberText);
    x += numberRect.width() + spacing();
    painter.setFont(plainFont);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRect(x, 0, width() - x - horizontalPadding() + 1, height()),
                     Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, place_);
}

} // namespace haldimere::desktop
