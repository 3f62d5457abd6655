// EmptyLibrary: a centred column; its prominent button is drawn in the accent colour.
#include "Haldimere/views/EmptyLibrary.h"

#include "Haldimere/views/Appearance.h"
#include "Haldimere/views/MereColor.h"
#include "Haldimere/views/MereMark.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace haldimere::desktop {

// A stretch above and below centres the column vertically. The title and body wrap, so they narrow
// with the window.
EmptyLibrary::EmptyLibrary(QWidget* parent) : QWidget(parent) {
    setObjectName("emptyLibrary");
    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);
    auto* column = new QVBoxLayout;
    column->setSpacing(Appearance::length(14));
    column->setContentsMargins(Appearance::margins(40));
    auto* mark = new MereMark(this);
    mark->setFixedSize(Appearance::length(64), Appearance::length(64));
    column->addWidget(mark, 0, Qt::AlignHCenter);
    auto* title = new QLabel("Ask your documents. Nothing leaves this computer.", this);
    title->setFont(Appearance::font(TextStyle::title2, QFont::DemiBold));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    auto* body = new QLabel("Make a matter for each client or case, add its documents, and ask "
                            "questions.\nEvery answer cites its source.",
                            this);
    body->setObjectName("emptyLibraryText");
    body->setTextFormat(Qt::PlainText);
    body->setAlignment(Qt::AlignCenter);
    body->setWordWrap(true);
    column->addWidget(body);
    auto* button = new QPushButton("New Matter", this);
    button->setObjectName("emptyNewMatter");
    button->setCursor(Qt::PointingHandCursor);
    QFont large = button->font();
    // The button's own font is scaled by 1.15 relative to its current size, not set to a fixed
    // size.
    large.setPointSizeF(large.pointSizeF() * 1.15);
    button->setFont(large);
    connect(button, &QPushButton::clicked, this, &EmptyLibrary::naming);
    column->addWidget(button, 0, Qt::AlignHCenter);
    outer->addLayout(column);
    outer->addStretch(1);
    // Runs once here so the button and text are coloured before the first show.
    restyle();
}

void EmptyLibrary::restyle() {
    // Children are found by object name, so restyling needs no stored pointers; a missing child is
    // simply skipped.
    if (auto* body = findChild<QLabel*>("emptyLibraryText")) {
        QPalette shaded = body->palette();
        shaded.setColor(QPalette::WindowText, Appearance::secondary(palette()));
        body->setPalette(shaded);
    }
    if (auto* button = findChild<QPushButton*>("emptyNewMatter")) {
        QColor accent = MereColor::forPalette(palette());
        QColor ink = MereColor::onAccent(palette());
        // A style sheet fixes its colours when applied, so it is rebuilt on every palette change.
        // The four-argument arg fills %1 to %4, then the next two fill the remaining lowest
        // markers: %5, used twice, becomes the 7 length for radius and vertical padding, and %6
        // the 18 length for horizontal padding.
        button->setStyleSheet(
            QString("QPushButton { background: %1; color: %2; border: none; border-radius: %5px; "
                    "padding: %5px %6px; }"
                    "QPushButton:hover { background: %3; }"
                    "QPushButton:pressed { background: %4; }")
                .arg(Appearance::css(accent), Appearance::css(ink),
                     Appearance::css(accent.lighter(112)), Appearance::css(accent.darker(115)))
                .arg(Appearance::length(7))
                .arg(Appearance::length(18)));
    }
}

void EmptyLibrary::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The base handler runs first, so the new palette is in place before the colours are read from
    // it.
    if (event->type() == QEvent::PaletteChange) restyle();
}

} // namespace haldimere::desktop
