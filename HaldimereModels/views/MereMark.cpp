// The logo mark's geometry, in units of a 512-unit square.
#include "HaldimereModels/views/MereMark.h"

#include <QPainterPath>
#include <QPixmap>

#include <algorithm>

namespace haldimere::downloader::MereMark {

// Coordinates are measured from the frame's centre. One unit is the shorter side divided by 512,
// so the mark stays square and centred: a 100×200 frame gives u ≈ 0.195.
void paint(QPainter& painter, const QRectF& frame, const QColor& color) {
    const double cx = frame.center().x();
    const double cy = frame.center().y();
    const double u = std::min(frame.width(), frame.height()) / 512.0;
    auto square = [&](double x, double y, double w, double h) {
        return QRectF(cx + x * u, cy + y * u, w * u, h * u);
    };
    // Saving and restoring keeps the caller's pen, brush and hints unchanged.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);

    QPainterPath outer;
    // With the odd-even rule, the two nested squares leave a ring 46 units wide (230 − 184).
    outer.setFillRule(Qt::OddEvenFill);
    outer.addRect(square(-230, -230, 460, 460));
    outer.addRect(square(-184, -184, 368, 368));
    painter.drawPath(outer);
    // The 92-unit squares are centred at ±207, midway between 184 and 230, so each one covers a
    // corner of the ring.
    for (const auto& [x, y] : {std::pair{-207, -207}, {207, -207}, {-207, 207}, {207, 207}})
        painter.drawRect(square(x - 46, y - 46, 92, 92));
    QPainterPath inner;
    inner.setFillRule(Qt::OddEvenFill);
    // The inner ring is 32 units wide (128 − 96).
    inner.addRect(square(-128, -128, 256, 256));
    inner.addRect(square(-96, -96, 192, 192));
    painter.drawPath(inner);
    painter.drawRect(square(-50, -26, 100, 18));
    painter.drawRect(square(-50, 12, 66, 18));
    painter.restore();
}

QIcon icon() {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(244, 247, 245));
        // The tile's corner radius is 18% of its side and the mark is inset 14% on each side: at
        // 256 pixels, that is a radius of about 46 and a mark area of about 184 pixels.
        const double radius = size * 0.18;
        painter.drawRoundedRect(QRectF(0, 0, size, size), radius, radius);
        const double inset = size * 0.14;
        paint(painter, QRectF(inset, inset, size - 2 * inset, size - 2 * inset),
              QColor::fromRgbF(0.12f, 0.34f, 0.26f));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace haldimere::downloader::MereMark
