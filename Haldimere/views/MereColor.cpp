// The program's accent colour, chosen from the palette's appearance each time it is read.
#include "Haldimere/views/MereColor.h"

#include "Haldimere/views/Appearance.h"

#include <QApplication>

namespace haldimere::desktop {

// Both forms are fixed colours given as RGB fractions.
QColor MereColor::lightAppearance() {
    return QColor::fromRgbF(0.12f, 0.34f, 0.26f);
}

QColor MereColor::darkAppearance() {
    return QColor::fromRgbF(0.45f, 0.76f, 0.62f);
}

// Decided anew on every call by Appearance::isDark, so a palette switched between light and dark
// gets the other form at once.
QColor MereColor::forPalette(const QPalette& palette) {
    return Appearance::isDark(palette) ? darkAppearance() : lightAppearance();
}

QColor MereColor::current() {
    return forPalette(QApplication::palette());
}

QColor MereColor::current(double opacity) {
    return Appearance::withOpacity(current(), opacity);
}

// Deep green text goes on the light green accent of dark palettes, white on the dark green of
// light ones.
QColor MereColor::onAccent(const QPalette& palette) {
    return Appearance::isDark(palette) ? QColor(0x10, 0x20, 0x18) : QColor(Qt::white);
}

// All three colour groups get the accent, its text colour and tooltips in the group's own window
// colours.
QPalette MereColor::tinted(QPalette palette) {
    const QColor accent = forPalette(palette);
    const QColor onIt = onAccent(palette);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Highlight, accent);
        palette.setColor(group, QPalette::HighlightedText, onIt);
        palette.setColor(group, QPalette::Link, accent);
        palette.setColor(group, QPalette::LinkVisited, accent);
        palette.setColor(group, QPalette::ToolTipBase, palette.color(group, QPalette::Window));
        palette.setColor(group, QPalette::ToolTipText, palette.color(group, QPalette::WindowText));
    }
    // A disabled selection is drawn faint rather than in full colour.
    palette.setColor(QPalette::Disabled, QPalette::Highlight, Appearance::withOpacity(accent, 0.5));
    return palette;
}

} // namespace haldimere::desktop
