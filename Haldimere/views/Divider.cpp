// The divider paints its colour on every paint, so a palette change needs no bookkeeping.
#include "Haldimere/views/Divider.h"

#include "Haldimere/views/Appearance.h"

#include <QPainter>

namespace haldimere::desktop {

Divider::Divider(Qt::Orientation orientation, QWidget* parent) : QWidget(parent) {
    if (orientation == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Appearance::withOpacity(palette().color(QPalette::WindowText),
                                                     Appearance::isDark(palette()) ? 0.16 : 0.13));
}

} // namespace haldimere::desktop
