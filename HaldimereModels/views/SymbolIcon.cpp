// Themed or drawn symbols for the status box and the catalog rows.
#include "HaldimereModels/views/SymbolIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace haldimere::downloader::SymbolIcon {
namespace {

// Maps each symbol to an icon-theme name; the return after the switch covers a value outside the
// three enumerators.
QString themeName(Symbol symbol) {
    switch (symbol) {
    case Symbol::sealedCheck:
        return QStringLiteral("emblem-default");
    case Symbol::warning:
        return QStringLiteral("dialog-warning");
    case Symbol::check:
        return QStringLiteral("object-select");
    }
    return {};
}

// A three-point tick placed by fractions of `box`: in a 16-unit box it runs from (3.52, 8.48) down
// to (6.72, 11.52) and up to (12.48, 5.12).
QPainterPath checkPath(const QRectF& box) {
    QPainterPath path;
    path.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.53);
    path.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.72);
    path.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.32);
    return path;
}

} // namespace

QPixmap drawn(Symbol symbol, const QColor& color, int size, double devicePixelRatio) {
    // The pixmap is allocated in device pixels and then tagged with the ratio, so the painter
    // below works in logical units. For example, size 16 at ratio 2 gives 32×32 pixels drawn with
    // 16-unit coordinates. It is filled transparent because a new pixmap's contents are undefined.
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, size, size);
    switch (symbol) {
    case Symbol::sealedCheck: {
        // A rosette of twelve points with a check cut out of it.
        QPainterPath seal;
        const QPointF centre = box.center();
        const double outer = size * 0.49;
        const double inner = size * 0.41;
        // Twenty-four vertices 15 degrees apart alternate between the outer and inner radius,
        // which gives twelve points; the first vertex, at angle 0, sits straight above the centre.
        for (int i = 0; i < 24; ++i) {
            const double angle = M_PI * i / 12.0;
            const double radius = (i % 2 == 0) ? outer : inner;
            const QPointF point(centre.x() + radius * std::sin(angle),
                                centre.y() - radius * std::cos(angle));
            if (i == 0)
                seal.moveTo(point);
            else
                seal.lineTo(point);
        }
        seal.closeSubpath();
        painter.fillPath(seal, color);
        // Clear mode makes the stroke erase to transparent, so the pen's colour does not matter
        // and the tick shows through as a hole in the seal.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        QPen pen(Qt::black, size * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.strokePath(checkPath(box.adjusted(size * 0.06, size * 0.04, -size * 0.06, 0)), pen);
        break;
    }
    case Symbol::warning: {
        QPainterPath triangle;
        triangle.moveTo(size * 0.5, size * 0.08);
        triangle.lineTo(size * 0.95, size * 0.88);
        triangle.lineTo(size * 0.05, size * 0.88);
        triangle.closeSubpath();
        QPen outline(color, size * 0.085, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.strokePath(triangle, outline);
        QPen mark(color, size * 0.1, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(mark);
        painter.drawLine(QPointF(size * 0.5, size * 0.37), QPointF(size * 0.5, size * 0.6));
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QPointF(size * 0.5, size * 0.75), size * 0.055, size * 0.055);
        break;
    }
    case Symbol::check: {
        QPen pen(color, size * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.strokePath(checkPath(box), pen);
        break;
    }
    }
    return pixmap;
}

QPixmap pixmap(Symbol symbol, const QColor& color, int size, double devicePixelRatio) {
    // A themed icon is used exactly as the theme draws it, so `color` only affects the drawn
    // fallback. That fallback also covers a theme that knows the name but yields no pixmap at this
    // size.
    const QIcon themed = QIcon::fromTheme(themeName(symbol));
    if (!themed.isNull()) {
        QPixmap pixmap = themed.pixmap(QSize(size, size), devicePixelRatio);
        if (!pixmap.isNull()) return pixmap;
    }
    return drawn(symbol, color, size, devicePixelRatio);
}

} // namespace haldimere::downloader::SymbolIcon
