// A small indeterminate progress indicator: a ring of fading spokes that turns while shown.
#pragma once

#include <QBasicTimer>
#include <QWidget>

namespace haldimere::desktop {

class Spinner : public QWidget {
    Q_OBJECT

  public:
    explicit Spinner(QWidget* parent = nullptr, int size = 16);
    QSize sizeHint() const override { return {size_, size_}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    int size_;
    int step_ = 0;
    QBasicTimer timer_;
};

} // namespace haldimere::desktop
