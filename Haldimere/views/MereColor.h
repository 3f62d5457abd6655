// The program's accent colour: a dark green on light appearances and a light green on dark ones.
// Views ask for it when they draw and again on every palette change, so switching the desktop
// between light and dark recolours them without a restart.
#pragma once

#include <QColor>
#include <QPalette>

namespace haldimere::desktop {

class MereColor {
  public:
    // The accent's two forms.
    static QColor lightAppearance();
    static QColor darkAppearance();
    // The form for a palette's appearance.
    static QColor forPalette(const QPalette& palette);
    // The form for the application palette now.
    static QColor current();
    // The current form at an opacity between 0 and 1.
    static QColor current(double opacity);
    // The text drawn on the accent: white on the dark green, a deep green on the light one.
    static QColor onAccent(const QPalette& palette);
    // The palette with the accent carried through it: selections, links and progress in the
    // accent, and tooltips in the window's own colours.
    static QPalette tinted(QPalette palette);
};

} // namespace haldimere::desktop
