// The program's accent colour, chosen from the palette's appearance each time it is read.
#include "Haldimere/views/MereColor.h"

#include "Haldimere/views/Appearance.h"

#include <QApplication>

namespace haldimere::desktop {

QColor MereColor::lightAppearance() {
    return QColor::fromRgbF(0.12f, 0.34f, 0.26f);
}

QColor MereColor::darkAppearance() {
    return QColor::fromRgbF(0.45f, 0.76f, 0.62f);
}

QColor MereColor::forPalette(const QPalette& palette) {
    return Appearance::isDark(palette) ? darkAppearance() : lightAppearance();
}

QColor MereColor::current() {
    return forPalette(QApplication::palette());
}

QColor MereColor::current(double opacity) {
    return Appearance::withOpacity(current(), opacity);
}

} // namespace haldimere::desktop
