// The spinner turns only while it is visible, so a hidden one costs no timer wake-ups.
#include "HaldimereModels/views/Spinner.h"

#include <QPainter>

namespace haldimere::downloader {

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, &Spinner::advance);
}

void Spinner::advance() {
    step_ = (step_ + 1) % 12;
    update();
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void Spinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const double radius = std::min(width(), height()) / 2.0;
    QColor color = palette().color(QPalette::WindowText);
    for (int i = 0; i < 12; ++i) {
        // Spokes fade behind the leading one.
        const int age = (step_ - i + 12) % 12;
        color.setAlphaF(static_cast<float>(1.0 - age / 13.0));
        painter.setPen(QPen(color, radius * 0.2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -radius * 0.48), QPointF(0, -radius * 0.9));
        painter.rotate(30);
    }
}

} // namespace haldimere::downloader
