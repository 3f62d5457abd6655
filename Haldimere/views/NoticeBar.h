// The notice bar: the application's notice at the bottom centre of the main window, on a rounded
// panel at most 640 wide, until its close button is pressed or the notice changes.
#pragma once

#include <QWidget>

class QLabel;
class QToolButton;

namespace haldimere::desktop {

class AppModel;

class NoticeBar : public QWidget {
    Q_OBJECT

  public:
    explicit NoticeBar(AppModel& app, QWidget* parent = nullptr);

    // Places the bar over the bottom centre of its parent; the main window calls it on resize.
    void place();

    static constexpr int maximumWidth = 640;
    static constexpr int outerPadding = 16;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void showNotice();

    AppModel& app_;
    QLabel* icon_ = nullptr;
    QLabel* text_ = nullptr;
    QToolButton* close_ = nullptr;
};

} // namespace haldimere::desktop
