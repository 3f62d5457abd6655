// The desktop program's text styles and plain colours (secondary and tertiary text, fills), so
// that every view draws the same sizes and shades and follows the palette when it changes.
#pragma once

#include <QColor>
#include <QEvent>
#include <QFont>
#include <QMargins>
#include <QPalette>

namespace haldimere::desktop {

// The named text styles the views use. Their sizes are points of a design whose body text is 13
// points; here the body text is the application font (the desktop's), whatever its size, and every
// other style keeps its proportion to it, so the program scales with the desktop's font setting.
enum class TextStyle { body, headline, callout, caption, caption2, title2, title3 };

class Appearance {
  public:
    // The application font at the style's size and weight; weight overrides the style's own.
    static QFont font(TextStyle style);
    static QFont font(TextStyle style, QFont::Weight weight);
    // The application font at `points` of the design, read against its 13-point body text.
    static QFont scaledFont(double points);
    // A length of the design (padding, row height, column width) in device-independent pixels
    // for the application font now: `points` at a 13-pixel body, in proportion at any other.
    static int length(double points);
    // The same, for a font of its own rather than the application font.
    static int length(double points, const QFont& body);
    // Paddings of the design, on every side or on each, as lengths.
    static QMargins margins(double all);
    static QMargins margins(double left, double top, double right, double bottom);

    // Whether a palette is a dark one, judged by its window colour (Qt 6.4 has no scheme hint).
    static bool isDark(const QPalette& palette);
    static bool isDark();

    // Secondary and tertiary text: the palette's text colour at reduced strength.
    static QColor secondary(const QPalette& palette);
    static QColor tertiary(const QPalette& palette);
    // A faint fill behind grouped content, such as a question bubble.
    static QColor quaternaryFill(const QPalette& palette);
    // The warning colour, in the form for the palette's appearance.
    static QColor orange(const QPalette& palette);
    // A colour with its alpha multiplied by opacity.
    static QColor withOpacity(QColor colour, double opacity);
    // "#rrggbb" or "rgba(r, g, b, a)" for style sheets and rich text.
    static QString css(const QColor& colour);

    // Whether the event says the widget's or the application's palette changed, after which a
    // view recolours what it set from the old palette.
    static bool isPaletteChange(const QEvent* event);
};

} // namespace haldimere::desktop
