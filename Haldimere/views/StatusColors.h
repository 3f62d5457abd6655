// The green and red of success and danger in the sheets and the toolbar, in the form for the
// palette's appearance (the warning orange is Appearance's).
#pragma once

#include <QColor>
#include <QPalette>

namespace haldimere::desktop {

class StatusColors {
  public:
    static QColor green(const QPalette& palette);
    static QColor red(const QPalette& palette);
};

} // namespace haldimere::desktop
