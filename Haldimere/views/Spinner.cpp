// The spinner turns only while visible, so hidden progress rows cost nothing.
#include "Haldimere/views/Spinner.h"

#include "Haldimere/views/Appearance.h"

#include <QPainter>
#include <QTimerEvent>

namespace haldimere::desktop {

namespace {
// The ring has eight spokes, and step_ cycles from 0 to 7 to mark which spoke leads.
constexpr int spokes = 8;
}

Spinner::Spinner(QWidget* parent, int size) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    setAccessibleName(QStringLiteral("In progress"));
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const double radius = std::min(width(), height()) / 2.0;
    const QColor base = palette().color(QPalette::WindowText);
    for (int i = 0; i < spokes; ++i) {
        // Age is how many steps ago spoke i was the leading one. Adding spokes keeps the left
        // operand of % non-negative, since step_ - i can reach -7. For example, step_ 2 and i 5
        // give (2 - 5 + 8) % 8 = 5.
        const int age = (step_ - i + spokes) % spokes;
        // Opacity falls by 0.09 per step of age, from 0.85 on the leading spoke to 0.22 on the
        // oldest (age 7). The pen width scales with the radius, so a larger spinner keeps the same
        // proportions.
        QPen pen(Appearance::withOpacity(base, 0.85 - 0.09 * age), radius / 4.2, Qt::SolidLine,
                 Qt::RoundCap);
        painter.setPen(pen);
        painter.save();
        painter.rotate(360.0 / spokes * i);
        painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.85));
        painter.restore();
    }
}

void Spinner::timerEvent(QTimerEvent* event) {
    // Events from any other timer go to QWidget.
    if (event->timerId() != timer_.timerId()) return QWidget::timerEvent(event);
    step_ = (step_ + 1) % spokes;
    update();
}

void Spinner::showEvent(QShowEvent* event) {
    // Each step lasts 100 ms, so one full turn takes 800 ms. hideEvent stops the timer again.
    timer_.start(100, this);
    QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

} // namespace haldimere::desktop
