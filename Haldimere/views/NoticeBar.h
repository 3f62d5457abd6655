// The notice bar: the application's notice at the bottom centre of the main window, on a rounded
// panel at most 640 wide, until its close button is pressed or the notice changes. It takes its
// own room at the bottom of the window's layout, so it never covers the question field.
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

    // The rounded panel that holds the notice, centred in the bar.
    QWidget* panel() const { return panel_; }

    // The design's measures, before they follow the application font.
    static constexpr int maximumWidth = 640;
    static constexpr int outerPadding = 16;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void showNotice();

    AppModel& app_;
    QWidget* panel_ = nullptr;
    QLabel* icon_ = nullptr;
    QLabel* text_ = nullptr;
    QToolButton* close_ = nullptr;
};

} // namespace haldimere::desktop
