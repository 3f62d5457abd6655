// The Haldimere logo drawn on a 512-unit grid scaled to the widget: an outer ring, its four
// corner blocks, an inner ring and two bars, filled in that order in one colour.
#include "Haldimere/views/MereMark.h"

#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/MereColor.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace haldimere::desktop {

// Only this constructor sets the accessible name and the translucent background; the coloured
// constructor reaches them by delegating here.
MereMark::MereMark(QWidget* parent) : QWidget(parent) {
    setAccessibleName(QStringLiteral("Haldimere"));
    setAttribute(Qt::WA_TranslucentBackground);
}

MereMark::MereMark(const QColor& color, QWidget* parent) : MereMark(parent) {
    color_ = color;
}

// Called on every paint, so a mark with no fixed colour takes whatever MereColor::current()
// returns at that moment.
QColor MereMark::color() const {
    return color_ ? *color_ : MereColor::current();
}

void MereMark::setColor(const QColor& color) {
    color_ = color;
    update();
}

void MereMark::paint(QPainter& painter, const QRectF& frame, const QColor& color) {
    const double cx = frame.center().x();
    const double cy = frame.center().y();
    // u is one grid unit, taken from the shorter side so the whole 512-unit square fits and stays
    // centred; a 64×40 frame gives u = 40/512 ≈ 0.078, a 40-pixel mark with 12 pixels spare on
    // each side.
    const double u = std::min(frame.width(), frame.height()) / 512.0;
    // Offsets and half-size are in grid units from the frame's centre; square(207, -207, 46) spans
    // 161 to 253 units right of centre and 253 to 161 units above it.
    auto square = [&](double centreOffsetX, double centreOffsetY, double half) {
        return QRectF(cx + (centreOffsetX - half) * u, cy + (centreOffsetY - half) * u,
                      2 * half * u, 2 * half * u);
    };
    auto ring = [&](double outerHalf, double innerHalf) {
        QPainterPath path;
        // With the odd-even rule the inner square is a hole, so only the band between the two
        // squares is filled.
        path.setFillRule(Qt::OddEvenFill);
        path.addRect(square(0, 0, outerHalf));
        path.addRect(square(0, 0, innerHalf));
        return path;
    };

    // paint is static and may be handed any painter, so its pen, brush and antialiasing hint are
    // put back afterwards.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);

    painter.drawPath(ring(230, 184));
    for (const auto& [dx, dy] : {std::pair{-207, -207}, {207, -207}, {-207, 207}, {207, 207}}) {
        QPainterPath block;
        block.setFillRule(Qt::WindingFill);
        block.addRect(square(dx, dy, 46));
        painter.drawPath(block);
    }
    painter.drawPath(ring(128, 96));
    QPainterPath bars;
    bars.setFillRule(Qt::WindingFill);
    // Both bars start 50 units left of centre and are 18 units tall; the upper one spans 100
    // units, the lower 66, with a 20-unit gap between them.
    bars.addRect(QRectF(cx - 50 * u, cy - 26 * u, 100 * u, 18 * u));
    bars.addRect(QRectF(cx - 50 * u, cy + 12 * u, 66 * u, 18 * u));
    painter.drawPath(bars);
    painter.restore();
}

void MereMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), color());
}

void MereMark::changeEvent(QEvent* event) {
    // A mark with no fixed colour resolves the accent again on the repaint this schedules.
    if (Appearance::isPaletteChange(event)) update();
    QWidget::changeEvent(event);
}

} // namespace haldimere::desktop
