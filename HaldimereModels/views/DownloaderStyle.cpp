// Type scale and colours of the downloader window.
#include "HaldimereModels/views/DownloaderStyle.h"

#include <QApplication>
#include <QWidget>

namespace haldimere::downloader::DownloaderStyle {
namespace {

// A font whose size is set in pixels reports a point size of -1, so 10 pt is used as the base
// instead. With a 10 pt base, titleFont comes out at 15.5 pt.
QFont scaled(double factor, QFont::Weight weight = QFont::Normal) {
    QFont font = QApplication::font();
    const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    font.setPointSizeF(base * factor);
    font.setWeight(weight);
    return font;
}

} // namespace

QFont titleFont() {
    return scaled(1.55, QFont::DemiBold);
}
QFont headlineFont() {
    return scaled(1.05, QFont::DemiBold);
}
QFont nameFont() {
    return scaled(1.0, QFont::Medium);
}
QFont calloutFont() {
    return scaled(0.95);
}
QFont captionFont() {
    return scaled(0.88);
}
QFont smallCaptionFont() {
    return scaled(0.8, QFont::Medium);
}

// A Window colour whose lightness is below 128 of 255 counts as dark, and the colour helpers below
// then pick their dark-desktop shade.
bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128;
}

QColor tint(const QPalette& palette) {
    return isDark(palette) ? QColor::fromRgbF(0.45f, 0.76f, 0.62f)
                           : QColor::fromRgbF(0.12f, 0.34f, 0.26f);
}

// This does not depend on the palette: it is the same green that tint gives on light palettes.
QColor buttonTint() {
    return QColor::fromRgbF(0.12f, 0.34f, 0.26f);
}

// The palette's own text colour at 62% opacity, so it follows both light and dark themes.
QColor secondaryText(const QPalette& palette) {
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.62f);
    return color;
}

QColor success(const QPalette& palette) {
    return isDark(palette) ? QColor(82, 204, 112) : QColor(28, 128, 56);
}

QColor warning(const QPalette& palette) {
    return isDark(palette) ? QColor(255, 164, 61) : QColor(184, 92, 0);
}

QColor boxFill(const QPalette& palette) {
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(isDark(palette) ? 0.08f : 0.05f);
    return color;
}

// Copying the widget's palette keeps its other roles unchanged. Both WindowText and Text are set,
// so labels and text widgets both pick up the colour.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

} // namespace haldimere::downloader::DownloaderStyle
