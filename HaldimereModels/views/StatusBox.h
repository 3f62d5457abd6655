// The box that shows the install under way: the release's name, then a progress bar with the
// bytes, rate and time left and a Cancel button while downloading; a spinner while the folder
// is checked; the finished or failed outcome with its button afterwards.
#pragma once

#include "HaldimereModels/engine/Downloader.h"

#include <QFrame>

class QLabel;
class QProgressBar;
class QPushButton;

namespace haldimere::downloader {

class Spinner;

class StatusBox : public QFrame {
    Q_OBJECT

  public:
    explicit StatusBox(Downloader& engine, QWidget* parent = nullptr);

    // Reads the engine's fields again.
    void refresh();

  signals:
    void backRequested();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void applyColours();

    Downloader& engine_;
    QLabel* name_ = nullptr;
    QWidget* downloading_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* amount_ = nullptr;
    QLabel* rateLine_ = nullptr;
    QWidget* verifying_ = nullptr;
    Spinner* spinner_ = nullptr;
    QWidget* done_ = nullptr;
    QLabel* doneIcon_ = nullptr;
    QLabel* doneText_ = nullptr;
    QWidget* failed_ = nullptr;
    QLabel* failedIcon_ = nullptr;
    QLabel* failureText_ = nullptr;
};

} // namespace haldimere::downloader
