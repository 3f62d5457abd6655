// StatusColors: system-like green and red, lighter on dark windows so they keep their contrast.
#include "Haldimere/views/StatusColors.h"

#include "Haldimere/views/Appearance.h"

namespace haldimere::desktop {

QColor StatusColors::green(const QPalette& palette) {
    return Appearance::isDark(palette) ? QColor(0x32, 0xd7, 0x4b) : QColor(0x1f, 0x8a, 0x3b);
}

QColor StatusColors::red(const QPalette& palette) {
    return Appearance::isDark(palette) ? QColor(0xff, 0x45, 0x3a) : QColor(0xd7, 0x00, 0x15);
}

} // namespace haldimere::desktop
