// The downloader window's type sizes and colours, read from the application's palette and font
// so that light and dark desktops both get legible text.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

class QWidget;

namespace haldimere::downloader::DownloaderStyle {

QFont titleFont();    // the window's heading
QFont headlineFont(); // the release name in the status box
QFont nameFont();     // a release's name in the list
QFont calloutFont();
QFont captionFont();
QFont smallCaptionFont();

bool isDark(const QPalette& palette);

// The program's green: the dark shade on light backgrounds, the light shade on dark ones.
QColor tint(const QPalette& palette);
// The fixed shade behind the prominent button, under white text.
QColor buttonTint();
QColor secondaryText(const QPalette& palette);
QColor success(const QPalette& palette);
QColor warning(const QPalette& palette);
QColor boxFill(const QPalette& palette);

// Sets a label's text colour through its palette.
void setTextColor(QWidget* widget, const QColor& color);

} // namespace haldimere::downloader::DownloaderStyle
