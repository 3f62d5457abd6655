// HaldimereCommands: the export item follows AppModel's selection at every change.
#include "Haldimere/app/HaldimereCommands.h"

#include "Haldimere/state/AppModel.h"
#include "Haldimere/views/Notifications.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QTimer>

namespace haldimere::desktop {

namespace {
// A single ellipsis character (U+2026), not three dots, for items that ask for more before acting.
const QString ellipsis = QString(QChar(0x2026));
}

// Parented to the window, so Qt deletes this object along with it; HaldimereApp therefore keeps
// only a raw pointer.
HaldimereCommands::HaldimereCommands(AppModel& app, QMainWindow& window)
    : QObject(&window), app_(app), window_(window) {
    QMenuBar* bar = window_.menuBar();

    QMenu* file = bar->addMenu("&File");
    newMatter_ = file->addAction("New Matter" + ellipsis);
    newMatter_->setObjectName("newMatterCommand");
    // For example, a theme that already lists Ctrl+N keeps its list as is, and a theme with no
    // keys for New gets just Ctrl+N.
    newMatter_->setShortcuts(withFallback(QKeySequence::keyBindings(QKeySequence::New),
                                          QKeySequence(Qt::CTRL | Qt::Key_N)));
    connect(newMatter_, &QAction::triggered, this, [this] { send(Notifications::newMatterName); });
    file->addSeparator();
    export_ = file->addAction("Export Session Record" + ellipsis);
    export_->setObjectName("exportCommand");
    export_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
    connect(export_, &QAction::triggered, this, [this] { send(Notifications::exportRecordName); });
    file->addSeparator();
    QAction* quit = quit_ = file->addAction("&Quit");
    quit->setObjectName("quitCommand");
    quit->setShortcuts(withFallback(QKeySequence::keyBindings(QKeySequence::Quit),
                                    QKeySequence(Qt::CTRL | Qt::Key_Q)));
    // Quit only closes the main window; the program ends because that was its last window.
    connect(quit, &QAction::triggered, &window_, &QWidget::close);

    QMenu* windowMenu = bar->addMenu("&Window");
    showWindow_ = windowMenu->addAction("Haldimere");
    showWindow_->setObjectName("showWindowCommand");
    showWindow_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
    connect(showWindow_, &QAction::triggered, this, &HaldimereCommands::openWindow);
    windowMenu->addSeparator();

    QMenu* help = bar->addMenu("&Help");
    privacy_ = help->addAction("Privacy and Prove It");
    privacy_->setObjectName("privacyCommand");
    connect(privacy_, &QAction::triggered, this, [this] { send(Notifications::showPrivacyName); });

    // Export is enabled only while AppModel has a selection; it is called once now because a
    // selection may already exist before any change signal.
    auto follow = [this] { export_->setEnabled(app_.selected().has_value()); };
    connect(&app_, &AppModel::selectedChanged, this, follow);
    follow();
}

QList<QKeySequence> HaldimereCommands::withFallback(QList<QKeySequence> standard,
                                                    const QKeySequence& fallback) {
    // The fallback is appended only when it is missing, so no key is listed twice.
    if (!standard.contains(fallback)) standard.append(fallback);
    return standard;
}

void HaldimereCommands::openWindow() {
    if (window_.isMinimized())
        window_.showNormal();
    else
        window_.show();
    window_.raise();
    window_.activateWindow();
}

void HaldimereCommands::send(const QString& name) {
    // The delay is read before openWindow(), which would otherwise always make the window look
    // visible: a hidden or minimised window gets 400 ms, any other 0.
    int delay = window_.isVisible() && !window_.isMinimized() ? 0 : delayForHiddenWindowMs;
    openWindow();
    // The name is captured by value, and with this object as context the post is dropped if the
    // object is deleted before the timer fires.
    QTimer::singleShot(delay, this, [name] { Notifications::center().post(name); });
}

} // namespace haldimere::desktop
