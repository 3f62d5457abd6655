// The handful of small symbols the privacy view, the model sheet and the main window show: the
// freedesktop theme's icon where the desktop has one, else a drawn stand-in in the asked colour.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace haldimere::desktop {

class SystemSymbol {
  public:
    // `name` is one of: "lock.shield", "cpu", "info.circle", "xmark", "hand.raised.fill",
    // "questionmark.circle", "exclamationmark.octagon.fill", "exclamationmark.triangle",
    // "checkmark.seal.fill", "checkmark.circle.fill". Tinted symbols are drawn in `color`;
    // theme icons keep the theme's colours, so tinted ones are always drawn.
    static QIcon icon(const QString& name, const QColor& color);
    static QPixmap pixmap(const QString& name, const QColor& color, int size,
                          qreal devicePixelRatio = 1.0);
};

} // namespace haldimere::desktop
