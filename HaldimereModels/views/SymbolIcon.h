// The few symbols the downloader window shows, taken from the desktop's icon theme when it has
// them and drawn here otherwise, in the colour of the text they stand beside.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace haldimere::downloader {

enum class Symbol { sealedCheck, warning, check };

namespace SymbolIcon {

// A pixmap `size` device-independent pixels square for `devicePixelRatio`.
QPixmap pixmap(Symbol symbol, const QColor& color, int size, double devicePixelRatio);

// The drawn form only, whatever the theme holds.
QPixmap drawn(Symbol symbol, const QColor& color, int size, double devicePixelRatio);

} // namespace SymbolIcon
} // namespace haldimere::downloader
