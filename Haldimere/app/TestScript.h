// A test-only automation hook: when HALDIMERE_TEST_SCRIPT names a file, the program performs its
// steps one by one through the same widgets and actions a person uses (buttons clicked, text
// typed, menu items triggered, files chosen in the file dialog), waiting for each target to
// appear. The end-to-end tests drive the real program under Xvfb this way.
#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <chrono>

class QMainWindow;

namespace haldimere::desktop {

class AppModel;

class TestScript : public QObject {
    Q_OBJECT

  public:
    // Starts the script at `path` once the event loop runs. A step that cannot be done in two
    // minutes ends the program with exit status 3 and the reason on standard error.
    static void startIfAsked(AppModel& app, QMainWindow& window);

    // When HALDIMERE_TEST_FIRST_PAINT names a file, writes to it the monotonic clock's reading in
    // nanoseconds once the main window has painted for the first time (for the start-up bench).
    static void reportFirstPaint(QMainWindow& window);

    TestScript(AppModel& app, QMainWindow& window, QStringList steps);

  private:
    // Tries the current step; true when it is done.
    bool attempt(const QString& step);
    void poll();
    void fail(const QString& reason);

    AppModel& app_;
    QMainWindow& window_;
    QStringList steps_;
    int next_ = 0;
    QTimer timer_;
    std::chrono::steady_clock::time_point stepStarted_;
};

} // namespace haldimere::desktop
