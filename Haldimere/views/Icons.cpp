// Theme icons recoloured with a source-in fill so that monochrome symbols follow the text colour
// in light and dark appearances; symbols the theme lacks are drawn here.
#include "Haldimere/views/Icons.h"

#include "Haldimere/views/Appearance.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>

namespace haldimere::desktop {

namespace {

void drawStandIn(QPainter& p, Symbol symbol, const QColor& colour, double s) {
    p.setRenderHint(QPainter::Antialiasing);
    // The line width scales with the size but never drops below 1.2: at 16 it is about 1.33, at 30
    // it is 2.5.
    QPen pen(colour, std::max(1.2, s / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (symbol) {
    case Symbol::plus:
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.5, s * 0.2), QPointF(s * 0.5, s * 0.8));
        p.drawLine(QPointF(s * 0.2, s * 0.5), QPointF(s * 0.8, s * 0.5));
        break;
    case Symbol::folder: {
        QPainterPath path;
        path.moveTo(s * 0.1, s * 0.25);
        path.lineTo(s * 0.4, s * 0.25);
        path.lineTo(s * 0.5, s * 0.35);
        path.lineTo(s * 0.9, s * 0.35);
        path.lineTo(s * 0.9, s * 0.8);
        path.lineTo(s * 0.1, s * 0.8);
        path.closeSubpath();
        p.setPen(pen);
        p.drawPath(path);
        break;
    }
    case Symbol::documents:
        p.setPen(pen);
        p.drawRoundedRect(QRectF(s * 0.3, s * 0.1, s * 0.5, s * 0.62), s * 0.06, s * 0.06);
        p.drawPolyline(QPolygonF(
            {QPointF(s * 0.2, s * 0.3), QPointF(s * 0.2, s * 0.9), QPointF(s * 0.62, s * 0.9)}));
        break;
    case Symbol::exportDocument:
        p.setPen(pen);
        p.drawRoundedRect(QRectF(s * 0.2, s * 0.15, s * 0.6, s * 0.75), s * 0.06, s * 0.06);
        p.drawLine(QPointF(s * 0.5, s * 0.7), QPointF(s * 0.5, s * 0.35));
        p.drawPolyline(QPolygonF({QPointF(s * 0.37, s * 0.48), QPointF(s * 0.5, s * 0.35),
                                  QPointF(s * 0.63, s * 0.48)}));
        break;
    case Symbol::magnifyingGlass:
        p.setPen(pen);
        p.drawEllipse(QRectF(s * 0.15, s * 0.15, s * 0.5, s * 0.5));
        p.drawLine(QPointF(s * 0.58, s * 0.58), QPointF(s * 0.85, s * 0.85));
        break;
    case Symbol::warning: {
        QPainterPath path;
        path.moveTo(s * 0.5, s * 0.12);
        path.lineTo(s * 0.92, s * 0.86);
        path.lineTo(s * 0.08, s * 0.86);
        path.closeSubpath();
        p.setPen(pen);
        p.drawPath(path);
        p.drawLine(QPointF(s * 0.5, s * 0.4), QPointF(s * 0.5, s * 0.6));
        p.drawPoint(QPointF(s * 0.5, s * 0.73));
        break;
    }
    case Symbol::sendArrow: {
        // A filled disc with the arrow cut out, as the send button's glyph.
        QPainterPath disc;
        disc.addEllipse(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92));
        QPainterPath arrow;
        const double w = s * 0.085;
        arrow.moveTo(s * 0.5, s * 0.22);
        arrow.lineTo(s * 0.74, s * 0.46);
        arrow.lineTo(s * 0.74 - w * 1.4, s * 0.46 + w * 1.4);
        arrow.lineTo(s * 0.5 + w * 0.7, s * 0.22 + w * 4.2 + w * 0.7 - w * 1.4);
        arrow.lineTo(s * 0.5 + w * 0.7, s * 0.76);
        arrow.lineTo(s * 0.5 - w * 0.7, s * 0.76);
        arrow.lineTo(s * 0.5 - w * 0.7, s * 0.22 + w * 4.2 + w * 0.7 - w * 1.4);
        arrow.lineTo(s * 0.26 + w * 1.4, s * 0.46 + w * 1.4);
        arrow.lineTo(s * 0.26, s * 0.46);
        arrow.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        // The disc is filled with no outline and the arrow shape removed from it, so the arrow
        // shows as a transparent cut.
        p.drawPath(disc.subtracted(arrow));
        break;
    }
    }
}

} // namespace

void Icons::ensureTheme() {
    // The static initialiser runs the check once per process; later calls do nothing.
    static const bool chosen = [] {
        const QString configured = QIcon::themeName();
        // Adwaita is picked only when no theme is set, or only hicolor is, and its index file
        // exists on a search path.
        if (configured.isEmpty() || configured == QLatin1String("hicolor")) {
            for (const QString& path : QIcon::themeSearchPaths()) {
                if (QFileInfo::exists(QDir(path).filePath(QStringLiteral("Adwaita/index.theme")))) {
                    QIcon::setThemeName(QStringLiteral("Adwaita"));
                    break;
                }
            }
        }
        // A fallback set elsewhere is kept.
        if (QIcon::fallbackThemeName().isEmpty())
            QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    (void)chosen;
}

QString Icons::themeName(Symbol symbol) {
    switch (symbol) {
    case Symbol::plus:
        return QStringLiteral("list-add-symbolic");
    case Symbol::folder:
        return QStringLiteral("folder-symbolic");
    case Symbol::documents:
        return QStringLiteral("emblem-documents-symbolic");
    case Symbol::exportDocument:
        return QStringLiteral("document-send-symbolic");
    case Symbol::magnifyingGlass:
        return QStringLiteral("edit-find-symbolic");
    case Symbol::warning:
        return QStringLiteral("dialog-warning-symbolic");
    case Symbol::sendArrow:
        // No theme has a filled circle with an arrow; it is always drawn.
        return {};
    }
    return {};
}

QPixmap Icons::pixmap(Symbol symbol, const QColor& colour, int size, double devicePixelRatio) {
    ensureTheme();
    // The image is sized in device pixels: size 16 at ratio 2 gives 32 by 32.
    const QSize pixels(qRound(size * devicePixelRatio), qRound(size * devicePixelRatio));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        const QString name = themeName(symbol);
        const QIcon themed = name.isEmpty() ? QIcon() : QIcon::fromTheme(name);
        if (!themed.isNull()) {
            painter.drawPixmap(QRect(QPoint(0, 0), pixels), themed.pixmap(pixels));
            // Source-in keeps the themed icon's alpha but replaces its colours with the requested
            // one, so monochrome symbols take the text colour.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(image.rect(), colour);
        } else {
            painter.scale(devicePixelRatio, devicePixelRatio);
            drawStandIn(painter, symbol, colour, size);
        }
    }
    // The painter's scope ends above, so painting has finished before the image is converted.
    QPixmap result = QPixmap::fromImage(image);
    // With the ratio set, the pixmap is shown at its logical size rather than doubled on
    // high-density screens.
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

QIcon Icons::icon(Symbol symbol, const QColor& colour, int size, int gap) {
    const auto padded = [&](const QColor& ink, double ratio) {
        QPixmap glyph = pixmap(symbol, ink, size, ratio);
        // The gap is added as transparent room on the right: size 16, gap 3 at ratio 2 gives a 38
        // by 32 pixmap with the glyph at the left.
        if (gap <= 0) return glyph;
        QPixmap wide(QSize(qRound((size + gap) * ratio), qRound(size * ratio)));
        wide.fill(Qt::transparent);
        wide.setDevicePixelRatio(ratio);
        QPainter painter(&wide);
        painter.drawPixmap(0, 0, glyph);
        // Painting is ended before the pixmap is returned by copy.
        painter.end();
        return wide;
    };
    QIcon result;
    // Both 1x and 2x pixmaps are added so Qt can choose by screen density. Disabled states get the
    // same glyph at 40% opacity.
    for (const double ratio : {1.0, 2.0}) {
        result.addPixmap(padded(colour, ratio), QIcon::Normal);
        result.addPixmap(padded(Appearance::withOpacity(colour, 0.4), ratio), QIcon::Disabled);
    }
    return result;
}

} // namespace haldimere::desktop
