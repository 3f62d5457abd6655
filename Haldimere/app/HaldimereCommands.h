// The menu bar's commands: File › "New Matter…" and "Export Session Record…", Window ›
// "Haldimere", Help › "Privacy and Prove It". Items do not act on the window themselves: they
// bring the main window up and post an in-program notification, which the window answers.
#pragma once

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QString>

class QAction;
class QMainWindow;

namespace haldimere::desktop {

class AppModel;

class HaldimereCommands : public QObject {
    Q_OBJECT

  public:
    // Adds the menus to `window`'s menu bar.
    HaldimereCommands(AppModel& app, QMainWindow& window);

    QAction* newMatterAction() const { return newMatter_; }
    QAction* exportAction() const { return export_; }
    QAction* showWindowAction() const { return showWindow_; }
    QAction* privacyAction() const { return privacy_; }
    QAction* quitAction() const { return quit_; }

    // The desktop's keys for a standard command and the usual one besides: a platform theme
    // may give other keys for the command, or none at all.
    static QList<QKeySequence> withFallback(QList<QKeySequence> standard,
                                            const QKeySequence& fallback);

    // Brings the main window up and posts `name` on the next turn of the event loop, or 0.4
    // seconds later when the window had to be brought back first.
    void send(const QString& name);

    static constexpr int delayForHiddenWindowMs = 400;

  private:
    void openWindow();

    AppModel& app_;
    QMainWindow& window_;
    QAction* newMatter_ = nullptr;
    QAction* export_ = nullptr;
    QAction* showWindow_ = nullptr;
    QAction* privacy_ = nullptr;
    QAction* quit_ = nullptr;
};

} // namespace haldimere::desktop
