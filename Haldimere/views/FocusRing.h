// The ring that the program's hand-drawn controls and list rows draw around themselves while
// they have the keyboard focus, in the palette's highlight colour like the style's own.
#pragma once

#include <QPalette>
#include <QRect>

class QPainter;

namespace haldimere::desktop {

class FocusRing {
  public:
    // Strokes the ring just inside `bounds`, with corners of `radius`.
    static void paint(QPainter& painter, const QRect& bounds, double radius,
                      const QPalette& palette);

    static constexpr double width = 2.0;
};

} // namespace haldimere::desktop
