// ScreenFit: the screen's available geometry already leaves out the desktop's panels; the frame's
// title bar and borders are not part of the content, so they are taken off as well.
#include "Haldimere/views/ScreenFit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace haldimere::desktop {

namespace {

// What a window manager's frame usually takes: a title bar and thin borders. A shown window
// reports its own frame instead.
constexpr int frameWidth = 16;
constexpr int frameHeight = 48;

} // namespace

QSize ScreenFit::room(const QWidget* near) {
    const QWidget* window = near ? near->window() : nullptr;
    QScreen* screen = window ? window->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return {100000, 100000};
    const QRect available = screen->availableGeometry();
    int frameW = frameWidth;
    int frameH = frameHeight;
    if (window && window->isVisible()) {
        const QSize frame = window->frameGeometry().size() - window->geometry().size();
        if (frame.width() > 0 || frame.height() > 0) {
            frameW = frame.width();
            frameH = frame.height();
        }
    }
    return {std::max(1, available.width() - frameW), std::max(1, available.height() - frameH)};
}

QSize ScreenFit::fitted(QSize wanted, QSize room) {
    return {std::min(wanted.width(), room.width()), std::min(wanted.height(), room.height())};
}

int ScreenFit::sheetHeight(const QWidget* near) {
    // A sheet hangs inside its window, so it keeps clear of the window's own frame as well.
    return room(near ? near->window() : nullptr).height();
}

} // namespace haldimere::desktop
