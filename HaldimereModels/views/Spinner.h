// A small indeterminate progress spinner: twelve spokes, one brighter, turning while shown.
#pragma once

#include <QTimer>
#include <QWidget>

namespace haldimere::downloader {

class Spinner : public QWidget {
    Q_OBJECT

  public:
    explicit Spinner(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void advance();

    QTimer timer_;
    int step_ = 0;
};

} // namespace haldimere::downloader
