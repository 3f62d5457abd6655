// A one-pixel separator line in a faint shade of the text colour, horizontal or vertical, that
// follows the palette; Qt's sunken frame lines read as double lines on flat surfaces.
#pragma once

#include <QWidget>

namespace haldimere::desktop {

class Divider : public QWidget {
    Q_OBJECT

  public:
    explicit Divider(Qt::Orientation orientation, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace haldimere::desktop
