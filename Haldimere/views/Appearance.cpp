// The desktop program's text styles and plain colours, derived from the application font and
// palette each time they are asked for, so that a palette change reaches every view.
#include "Haldimere/views/Appearance.h"

#include <QApplication>
#include <QFontInfo>

#include <algorithm>

namespace haldimere::desktop {

namespace {

// The body size of the design; every style size and design length is divided by it to get its
// proportion to the real body font.
constexpr double designBodyPoints = 13.0;

struct StyleMetrics {
    double points;
    QFont::Weight weight;
};

StyleMetrics metrics(TextStyle style) {
    switch (style) {
    case TextStyle::body:
        return {13, QFont::Normal};
    case TextStyle::headline:
        return {13, QFont::Bold};
    case TextStyle::callout:
        return {12, QFont::Normal};
    case TextStyle::caption:
        return {11, QFont::Normal};
    case TextStyle::caption2:
        return {10, QFont::Normal};
    case TextStyle::title2:
        return {17, QFont::Normal};
    case TextStyle::title3:
        return {15, QFont::Normal};
    }
    // Reached only for a value outside the enumerators, which then gets body metrics.
    return {13, QFont::Normal};
}

} // namespace

// Uses the style's own weight, such as Bold for headline.
QFont Appearance::font(TextStyle style) {
    return font(style, metrics(style).weight);
}

QFont Appearance::font(TextStyle style, QFont::Weight weight) {
    QFont result = scaledFont(metrics(style).points);
    result.setWeight(weight);
    return result;
}

// For example, a 10-point application font gives caption (11) 10 × 11 / 13 ≈ 8.46 points. A
// 16-pixel font gives title2 (17) round(16 × 17 / 13) = 21 pixels, never less than 1. A font with
// neither size set is returned unscaled.
QFont Appearance::scaledFont(double points) {
    QFont result = QApplication::font();
    const double factor = points / designBodyPoints;
    // A desktop may give its font in pixels rather than points; either keeps its own unit.
    if (result.pointSizeF() > 0)
        result.setPointSizeF(result.pointSizeF() * factor);
    else if (result.pixelSize() > 0)
        result.setPixelSize(std::max(1, qRound(result.pixelSize() * factor)));
    return result;
}

int Appearance::length(double points) {
    return length(points, QApplication::font());
}

// For example, a 16-pixel body gives length(10) = round(10 × 16 / 13) = 12. Clamping the body to
// at least 1 pixel keeps a font with no resolvable size from zeroing every length.
int Appearance::length(double points, const QFont& body) {
    // The body's height in pixels as the font engine resolves it at the screen's resolution.
    const int bodyPixels = std::max(1, QFontInfo(body).pixelSize());
    return qRound(points * bodyPixels / designBodyPoints);
}

QMargins Appearance::margins(double all) {
    const int side = length(all);
    return {side, side, side, side};
}

QMargins Appearance::margins(double left, double top, double right, double bottom) {
    return {length(left), length(top), length(right), length(bottom)};
}

// A window colour with lightness below one half, in the Active group, counts as dark.
bool Appearance::isDark(const QPalette& palette) {
    return palette.color(QPalette::Active, QPalette::Window).lightnessF() < 0.5;
}

bool Appearance::isPaletteChange(const QEvent* event) {
    return event->type() == QEvent::PaletteChange ||
           event->type() == QEvent::ApplicationPaletteChange;
}

bool Appearance::isDark() {
    return isDark(QApplication::palette());
}

// The alpha is multiplied, not replaced, so a text colour that is already translucent comes out
// proportionally fainter still.
QColor Appearance::secondary(const QPalette& palette) {
    return withOpacity(palette.color(QPalette::Active, QPalette::WindowText), 0.62);
}

QColor Appearance::tertiary(const QPalette& palette) {
    return withOpacity(palette.color(QPalette::Active, QPalette::WindowText), 0.42);
}

QColor Appearance::quaternaryFill(const QPalette& palette) {
    return withOpacity(palette.color(QPalette::Active, QPalette::WindowText), 0.14);
}

// Dark palettes get a brighter orange so it stands out against the dark window.
QColor Appearance::orange(const QPalette& palette) {
    return isDark(palette) ? QColor::fromRgbF(1.0f, 0.62f, 0.04f)
                           : QColor::fromRgbF(0.85f, 0.45f, 0.0f);
}

// For example, opaque text at 0.42 gets alpha 0.42, and text already at 0.5 gets 0.21.
QColor Appearance::withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
    return colour;
}

// Opaque colours use the short hex form. Others write their alpha as an integer from 0 to 255, so
// opacity 0.62 appears as about 158.
QString Appearance::css(const QColor& colour) {
    if (colour.alpha() == 255) return colour.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

} // namespace haldimere::desktop
