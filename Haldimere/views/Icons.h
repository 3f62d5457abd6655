// The views' symbols: each is the nearest icon of the freedesktop icon theme, tinted to the
// colour the view asks for, or a drawn stand-in when the theme has none.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace haldimere::desktop {

enum class Symbol {
    plus,
    folder,
    documents,
    exportDocument,
    magnifyingGlass,
    warning,
    sendArrow,
};

class Icons {
  public:
    // Chooses an icon theme when the desktop configured none, once per process.
    static void ensureTheme();
    // The symbol at size × size device-independent pixels in one colour.
    static QPixmap pixmap(Symbol symbol, const QColor& colour, int size,
                          double devicePixelRatio = 1.0);
    // The symbol as an icon, in one colour for the normal state and a faded one when disabled.
    // A button that shows a label beside it takes the labelled form: the symbol followed by
    // `gap` clear pixels, so the label keeps its distance whatever the style's own spacing;
    // its icon size is then labelledSize().
    static QIcon icon(Symbol symbol, const QColor& colour, int size, int gap = 0);
    static QSize labelledSize(int size, int gap) { return {size + gap, size}; }
    // The theme name tried first for a symbol.
    static QString themeName(Symbol symbol);
};

} // namespace haldimere::desktop
