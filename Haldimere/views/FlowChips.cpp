// The chip row scrolls sideways without scroll bars; a vertical wheel moves it sideways only
// when the row overflows, so the transcript around it keeps scrolling normally.
#include "Haldimere/views/FlowChips.h"

#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/CitationChip.h"

#include <QHBoxLayout>
#include <QScrollBar>
#include <QWheelEvent>

namespace haldimere::desktop {

FlowChips::FlowChips(const std::vector<std::int64_t>& numbers, const Answer& answer,
                     QWidget* parent)
    : QScrollArea(parent) {
    setObjectName(QStringLiteral("citationChips"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);

    // The row is parentless until setWidget, which hands it to the scroll area.
    auto* row = new QWidget;
    row->setAutoFillBackground(false);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Appearance::length(8));
    for (const std::int64_t number : numbers) {
        const auto passage = answer.passage(number);
        // Numbers the answer has no passage for are skipped, so chips may be fewer than numbers.
        if (!passage) continue;
        const QString place = QString::fromStdString(passage->documentName) +
                              QStringLiteral(" · ") + QString::fromStdString(passage->locator);
        auto* chip = new CitationChip(number, place, row);
        chip->setObjectName(QStringLiteral("citationChip%1").arg(number));
        connect(chip, &QAbstractButton::clicked, this, [this, number] { emit opened(number); });
        layout->addWidget(chip, 0, Qt::AlignVCenter);
        chips_.push_back(chip);
    }
    layout->addStretch(1);
    setWidget(row);
    // Sets the fixed height from the finished chips. With no chips, the area hides and takes no
    // space.
    setFixedHeight(sizeHint().height());
    if (chips_.empty()) hide();
}

QSize FlowChips::sizeHint() const {
    int width = 0;
    int height = 0;
    for (const CitationChip* chip : chips_) {
        // Each chip's width plus an 8-pixel spacing is summed, and the height is that of the
        // tallest chip.
        width += chip->sizeHint().width() + 8;
        height = std::max(height, chip->sizeHint().height());
    }
    return {width, height};
}

QSize FlowChips::minimumSizeHint() const {
    // A zero minimum width lets the row become narrower than its chips and scroll instead of
    // widening the answer.
    return {0, sizeHint().height()};
}

void FlowChips::wheelEvent(QWheelEvent* event) {
    QScrollBar* bar = horizontalScrollBar();
    // A row that fits has nothing to scroll, so the event goes on to the transcript.
    if (bar->maximum() == 0) {
        event->ignore();
        return;
    }
    const QPoint delta = event->angleDelta();
    // A horizontal delta is preferred, else the vertical one is used. Halving it turns a standard
    // 120-unit notch into a 60-pixel move.
    const int step = delta.x() != 0 ? delta.x() : delta.y();
    const int before = bar->value();
    bar->setValue(before - step / 2);
    // At either end the value does not change, and the event is passed on so the transcript
    // scrolls.
    if (bar->value() == before)
        event->ignore();
    else
        event->accept();
}

} // namespace haldimere::desktop
