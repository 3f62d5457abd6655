// Window sizes limited to the screen a window is on, less its panels, so that the main window and
// its sheets never reach behind a panel or below the screen's edge on a small display.
#pragma once

#include <QSize>

class QWidget;

namespace haldimere::desktop {

class ScreenFit {
  public:
    // The room a window's content has on the screen that `near` is on (the primary screen when
    // it is on none): the available geometry less an allowance for the window's frame.
    static QSize room(const QWidget* near);
    // `wanted`, shrunk on each axis where it is larger than `room`.
    static QSize fitted(QSize wanted, QSize room);
    // The largest height a sheet over `near` may take.
    static int sheetHeight(const QWidget* near);
};

} // namespace haldimere::desktop
