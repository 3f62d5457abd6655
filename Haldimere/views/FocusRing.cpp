// The ring is stroked inside the bounds, so it needs no room of its own and never clips.
#include "Haldimere/views/FocusRing.h"

#include <QPainter>

namespace haldimere::desktop {

void FocusRing::paint(QPainter& painter, const QRect& bounds, double radius,
                      const QPalette& palette) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(palette.color(QPalette::Active, QPalette::Highlight), width));
    const double inset = width / 2.0;
    const QRectF ring = QRectF(bounds).adjusted(inset, inset, -inset, -inset);
    const double corner = std::max(0.0, radius - inset);
    painter.drawRoundedRect(ring, corner, corner);
    painter.restore();
}

} // namespace haldimere::desktop
