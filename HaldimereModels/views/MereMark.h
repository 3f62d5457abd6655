// Haldimere's logo mark, drawn for the downloader's window icon: two nested square frames with
// corner blocks and two bars, filled in one colour.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QRectF>

namespace haldimere::downloader::MereMark {

// Draws the mark as large as fits, square and centred, in `frame`.
void paint(QPainter& painter, const QRectF& frame, const QColor& color);

// The mark on a rounded light tile, at the usual icon sizes.
QIcon icon();

} // namespace haldimere::downloader::MereMark
