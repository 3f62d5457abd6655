// SystemSymbol: drawn with QPainter on a 16-unit grid so every symbol has the same weight at any
// size; the theme is asked only for the untinted toolbar and notice symbols.
#include "Haldimere/views/SystemSymbol.h"

#include <QPainter>
#include <QPainterPath>

namespace haldimere::desktop {

namespace {

// Only these two names map to theme icon names. Every other name gives an empty string, and icon()
// then always draws the symbol itself.
QString themeName(const QString& name) {
    if (name == "info.circle") return "dialog-information";
    if (name == "xmark") return "window-close";
    return {};
}

// Coordinates are in 16-unit space, so the caller must scale the painter first. A name matching no
// branch draws nothing and leaves the target as it was.
void draw(QPainter& p, const QString& name, const QColor& color) {
    // Everything is drawn in a 16 × 16 box.
    QPen pen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF circle(1.5, 1.5, 13, 13);
    // Under CompositionMode_Clear, whatever paintShape draws erases the pixels beneath it whatever
    // its colour, cutting a transparent hole in the filled shape. Black only gives the pen and
    // brush a shape, and restore() returns to normal composition.
    auto knockout = [&](const auto& paintShape) {
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        paintShape();
        p.restore();
    };
    if (name == "lock.shield") {
        QPainterPath shield;
        shield.moveTo(8, 1);
        shield.lineTo(14, 3.2);
        shield.cubicTo(14, 9.5, 11.5, 13, 8, 15);
        shield.cubicTo(4.5, 13, 2, 9.5, 2, 3.2);
        shield.closeSubpath();
        p.drawPath(shield);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(5.5, 7.2, 5, 4), 0.8, 0.8);
        p.setPen(QPen(color, 1.2));
        p.setBrush(Qt::NoBrush);
        // drawArc takes angles in sixteenths of a degree, so 0 to 180 * 16 is the upper half
        // ellipse. That is the shackle standing above the body, which starts at y 7.2.
        p.drawArc(QRectF(6.3, 4.6, 3.4, 5), 0, 180 * 16);
    } else if (name == "cpu") {
        p.drawRoundedRect(QRectF(3.5, 3.5, 9, 9), 1.5, 1.5);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRect(QRectF(6, 6, 4, 4));
        p.setPen(QPen(color, 1.2, Qt::SolidLine, Qt::RoundCap));
        // The box runs from 3.5 to 12.5, and three pins at 6, 8 and 10 stick out from each side.
        for (double at : {6.0, 8.0, 10.0}) {
            p.drawLine(QPointF(at, 1), QPointF(at, 3));
            p.drawLine(QPointF(at, 13), QPointF(at, 15));
            p.drawLine(QPointF(1, at), QPointF(3, at));
            p.drawLine(QPointF(13, at), QPointF(15, at));
        }
    } else if (name == "info.circle") {
        p.drawEllipse(circle);
        p.drawLine(QPointF(8, 7.2), QPointF(8, 11.5));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(8, 4.9), 1, 1);
    } else if (name == "xmark") {
        p.drawLine(QPointF(4, 4), QPointF(12, 12));
        p.drawLine(QPointF(12, 4), QPointF(4, 12));
    } else if (name == "questionmark.circle") {
        p.drawEllipse(circle);
        QPainterPath hook;
        hook.moveTo(5.9, 6.2);
        hook.cubicTo(5.9, 3.6, 10.2, 3.6, 10.2, 6.1);
        hook.cubicTo(10.2, 7.8, 8, 7.8, 8, 9.6);
        p.drawPath(hook);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(8, 11.9), 0.95, 0.95);
    } else if (name == "exclamationmark.octagon.fill") {
        QPolygonF octagon;
        for (QPointF point :
             {QPointF(5.2, 1), QPointF(10.8, 1), QPointF(15, 5.2), QPointF(15, 10.8),
              QPointF(10.8, 15), QPointF(5.2, 15), QPointF(1, 10.8), QPointF(1, 5.2)})
            octagon << point;
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPolygon(octagon);
        // The exclamation mark becomes a hole in the filled octagon rather than a stroke over it.
        knockout([&] {
            p.setPen(QPen(Qt::black, 1.7, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(8, 4.3), QPointF(8, 9));
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawEllipse(QPointF(8, 11.6), 1.05, 1.05);
        });
    } else if (name == "exclamationmark.triangle") {
        QPainterPath triangle;
        triangle.moveTo(8, 1.8);
        triangle.lineTo(15, 14);
        triangle.lineTo(1, 14);
        triangle.closeSubpath();
        p.drawPath(triangle);
        p.drawLine(QPointF(8, 6.2), QPointF(8, 9.6));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(8, 11.7), 0.9, 0.9);
    } else if (name == "hand.raised.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // Four fingers, a thumb and the palm.
        for (auto [x, top] : {std::pair{4.4, 3.6}, {6.6, 2.0}, {8.8, 2.4}, {11.0, 4.0}})
            p.drawRoundedRect(QRectF(x - 1, top, 2, 8 - top + 2), 1, 1);
        QPainterPath palm;
        palm.moveTo(3.4, 8);
        palm.lineTo(12, 8);
        palm.lineTo(12, 11);
        palm.cubicTo(12, 13.6, 10.2, 15, 8, 15);
        palm.cubicTo(5.8, 15, 4.4, 14, 3.4, 12);
        palm.closeSubpath();
        p.drawPath(palm);
        p.save();
        // The thumb is rotated -40 degrees about a point at the palm's right edge, so it leans
        // outward.
        p.translate(12.4, 9.6);
        p.rotate(-40);
        p.drawRoundedRect(QRectF(-1, -4, 2, 5), 1, 1);
        p.restore();
    } else if (name == "checkmark.seal.fill" || name == "checkmark.circle.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        if (name == "checkmark.circle.fill") {
            p.drawEllipse(QRectF(1, 1, 14, 14));
        } else {
            // A rosette of twelve scallops.
            QPainterPath seal;
            seal.addEllipse(QRectF(2.2, 2.2, 11.6, 11.6));
            // Twelve discs of radius 1.9 sit 30 degrees apart, each 5.8 from the centre, around a
            // central disc of radius 5.8.
            for (int i = 0; i < 12; ++i) {
                QTransform turn;
                turn.translate(8, 8);
                turn.rotate(i * 30);
                seal.addEllipse(turn.map(QPointF(0, -5.8)), 1.9, 1.9);
            }
            // simplified() merges the overlapping ellipses into one outline. Without it, the
            // path's default odd-even fill would leave the overlaps unfilled.
            p.drawPath(seal.simplified());
        }
        knockout([&] {
            p.setPen(QPen(Qt::black, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            QPainterPath tick;
            tick.moveTo(5, 8.3);
            tick.lineTo(7.1, 10.4);
            tick.lineTo(11.2, 5.9);
            p.drawPath(tick);
        });
    }
}

} // namespace

QPixmap SystemSymbol::pixmap(const QString& name, const QColor& color, int size,
                             qreal devicePixelRatio) {
    // The buffer has size × devicePixelRatio device pixels, and setDevicePixelRatio makes it
    // report the logical size. fill() is needed because a new QPixmap's contents are undefined.
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Scaling maps the 16-unit grid onto size logical pixels. For example, size 24 gives a factor
    // of 1.5.
    painter.scale(size / 16.0, size / 16.0);
    draw(painter, name, color);
    return pixmap;
}

QIcon SystemSymbol::icon(const QString& name, const QColor& color) {
    QString theme = themeName(name);
    // When the theme has the icon it is returned as it is, and color is ignored.
    if (!theme.isEmpty() && QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
    QIcon icon;
    // Five drawn sizes, all at ratio 1.0, let QIcon choose the closest one for each use.
    for (int size : {16, 20, 24, 32, 48})
        icon.addPixmap(pixmap(name, color, size, 1.0));
    return icon;
}

} // namespace haldimere::desktop
