// TestScript: steps are polled every 50 ms, so a step waits for its widget without sleeping.
#include "Haldimere/app/TestScript.h"

#include "Haldimere/state/AppModel.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTextEdit>
#include <QTextStream>
#include <QWindow>

#include <cstdio>
#include <ctime>

namespace haldimere::desktop {

namespace {

// How long one step may keep answering "not yet" before poll() gives up and the program exits with
// code 3; counted from stepStarted_, which is reset each time a step is done.
constexpr auto stepLimit = std::chrono::seconds(120);

// Only visible top-level windows are searched, in the order Qt lists them. A top-level of type T
// with that object name wins over its children; otherwise the first visible child with that name
// and type is returned. Null means "not yet", and the caller tries again on the next tick.
template <typename T> T* findVisible(const QString& name) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        if (auto* self = qobject_cast<T*>(top); self && top->objectName() == name) return self;
        for (T* child : top->findChildren<T*>(name))
            if (child->isVisible()) return child;
    }
    return nullptr;
}

// Presses and releases a key in the window that has the keyboard, as the window system delivers
// it, so the key lands wherever the program's focus is.
void pressKey(QWindow* window, int key, const QString& text) {
    // sendEvent delivers both events at once rather than posting them, so the key has been handled
    // before attempt() returns.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(window, &release);
}

// Appends a line to a file of figures that the test reads back.
void appendLine(const QString& path, const QString& line) {
    // Opened for appending, so several save-* steps that name one file add up to one line each;
    // when the file cannot be opened, nothing is written and the step still counts as done.
    QFile out(path);
    if (out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        out.write((line + '\n').toUtf8());
}

// Unlike findVisible, this also searches hidden top-level widgets, so an action on a menu that is
// not shown can still be triggered; the first match wins.
QAction* findAction(const QString& name) {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* action = top->findChild<QAction*>(name)) return action;
    return nullptr;
}

// Only these four kinds have text here; any other widget, a QTextEdit included, gives an empty
// string.
QString textOf(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* line = qobject_cast<QLineEdit*>(widget)) return line->text();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) return plain->toPlainText();
    return {};
}

// Writes the clock once, after the first paint event of the watched window has been handled.
class FirstPaintReporter : public QObject {
  public:
    // Parented to the window, so it is deleted along with it; the filter sees the window's own
    // events, not its children's.
    FirstPaintReporter(QWidget& window, QString path) : QObject(&window), path_(std::move(path)) {
        window.installEventFilter(this);
    }

  protected:
    // The filter removes itself at the first Paint, so exactly one time is written; returning
    // false lets the paint go on.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            // After this paint is done and flushed to the display.
            QTimer::singleShot(0, this, [this] {
                // CLOCK_MONOTONIC in nanoseconds (seconds times 1e9 plus nanoseconds), written in
                // decimal with no newline over whatever the file held.
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                QFile out(path_);
                if (out.open(QIODevice::WriteOnly))
                    out.write(QByteArray::number(qint64(now.tv_sec) * 1000000000 + now.tv_nsec));
            });
        }
        return false;
    }

  private:
    QString path_;
};

} // namespace

// Does nothing when the variable is unset or empty.
void TestScript::reportFirstPaint(QMainWindow& window) {
    QString path = qEnvironmentVariable("HALDIMERE_TEST_FIRST_PAINT");
    if (!path.isEmpty()) new FirstPaintReporter(window, path);
}

void TestScript::startIfAsked(AppModel& app, QMainWindow& window) {
    QByteArray path = qgetenv("HALDIMERE_TEST_SCRIPT");
    if (path.isEmpty()) return;
    QFile file(QString::fromLocal8Bit(path));
    // The exit is posted through a zero timer so that it reaches the event loop once that loop
    // runs.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "test script: cannot read %s\n", path.constData());
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(3); });
        return;
    }
    QStringList steps;
    // Each line is trimmed first, so an indented "#" line is also skipped, as are blank lines.
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
        QString step = line.trimmed();
        if (!step.isEmpty() && !step.startsWith('#')) steps << step;
    }
    // Owned by the window through its QObject parent.
    new TestScript(app, window, steps);
}

TestScript::TestScript(AppModel& app, QMainWindow& window, QStringList steps)
    : QObject(&window), app_(app), window_(window), steps_(std::move(steps)) {
    // stepStarted_ is set here, so the first step's limit counts from construction.
    timer_.setInterval(50);
    connect(&timer_, &QTimer::timeout, this, &TestScript::poll);
    stepStarted_ = std::chrono::steady_clock::now();
    timer_.start();
}

// Each tick tries only the current step. The next step is first tried on a later tick, which lets
// a click posted by the step before it run first. Once every step is done, the timer stops and the
// program keeps running.
void TestScript::poll() {
    if (next_ >= steps_.size()) {
        timer_.stop();
        return;
    }
    const QString& step = steps_[next_];
    if (attempt(step)) {
        std::fprintf(stderr, "test script: done: %s\n", step.toUtf8().constData());
        ++next_;
        stepStarted_ = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stepStarted_ > stepLimit) {
        fail("gave up on: " + step);
    }
}

// Stopping the timer ends the script; exit(3) makes the event loop return 3.
void TestScript::fail(const QString& reason) {
    timer_.stop();
    std::fprintf(stderr, "test script: %s\n", reason.toUtf8().constData());
    QCoreApplication::exit(3);
}

// A step is "verb name rest", split on single spaces. For example, "wait status text Ready to ask"
// gives verb "wait", name "status" and rest "text Ready to ask". False means try again on the next
// tick; true means the step is done.
bool TestScript::attempt(const QString& step) {
    const QString verb = step.section(' ', 0, 0);
    const QString name = step.section(' ', 1, 1);
    const QString rest = step.section(' ', 2);
    if (verb == "click") {
        auto* button = findVisible<QAbstractButton>(name);
        // A disabled button is treated like a missing one: the step waits.
        if (!button || !button->isEnabled()) return false;
        // Clicked from the event loop, not from here: a click may open a dialog with its own
        // loop, inside which the following steps must run.
        QTimer::singleShot(0, button, [button] { button->click(); });
        return true;
    }
    if (verb == "trigger") {
        QAction* action = findAction(name);
        if (!action || !action->isEnabled()) return false;
        QTimer::singleShot(0, action, [action] { action->trigger(); });
        return true;
    }
    // The text is inserted at the cursor, after what the field already holds; nothing is cleared
    // first.
    if (verb == "type") {
        QWidget* field = findVisible<QWidget>(name);
        if (!field || !field->isEnabled()) return false;
        field->setFocus();
        if (auto* line = qobject_cast<QLineEdit*>(field))
            line->insert(rest);
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(field))
            plain->insertPlainText(rest);
        else if (auto* rich = qobject_cast<QTextEdit*>(field))
            rich->insertPlainText(rest);
        else
            fail("not a text field: " + name);
        return true;
    }
    if (verb == "choose") {
        // The file dialog that is open now: its name field takes the paths, quoted, as a person
        // would type them, and its accept button is pressed.
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* open = qobject_cast<QFileDialog*>(top); open && open->isVisible())
                    dialog = open;
        }
        if (!dialog) return false;
        // Every word after the verb is a path, so paths containing spaces cannot be given.
        QStringList paths = step.section(' ', 1).split(' ', Qt::SkipEmptyParts);
        // First the folder, as a person would open it; the names once it has been shown. A
        // folder dialog is answered by opening the folder itself and accepting it.
        const bool folderWanted =
            dialog->fileMode() == QFileDialog::Directory && QFileInfo(paths[0]).isDir();
        QString folder = folderWanted ? QFileInfo(paths[0]).absoluteFilePath()
                                      : QFileInfo(paths[0]).absolutePath();
        if (QFileInfo(dialog->directory().absolutePath()) != QFileInfo(folder)) {
            dialog->setDirectory(folder);
            return false;
        }
        // Half a second from the step's start, so the dialog has shown the folder before the names
        // are entered.
        if (std::chrono::steady_clock::now() - stepStarted_ < std::chrono::milliseconds(500))
            return false;
        auto* field = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (folderWanted) {
            if (field) field->clear();
        } else if (paths.size() == 1) {
            if (field) field->setText(QFileInfo(paths[0]).fileName());
        } else {
            QStringList quoted;
            for (const QString& path : paths)
                quoted << '"' + QFileInfo(path).fileName() + '"';
            if (field) field->setText(quoted.join(' '));
        }
        std::fprintf(stderr, "test script: choosing %s\n",
                     dialog->selectedFiles().join(", ").toUtf8().constData());
        // Called by name and directly, so the dialog accepts within this tick.
        QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
        return true;
    }
    if (verb == "wait") {
        QWidget* widget = findVisible<QWidget>(name);
        if (!widget) return false;
        // With no property, the step waits only for the widget to be visible. Otherwise any Qt
        // property is compared as a string: "wait send enabled true" matches once enabled reads
        // "true".
        if (rest.isEmpty()) return true;
        const QString property = rest.section(' ', 0, 0);
        const QString expected = rest.section(' ', 1);
        QString actual =
            property == "text" ? textOf(widget) : widget->property(property.toUtf8()).toString();
        return actual == expected;
    }
    if (verb == "wait-documents") {
        // The selected matter lists at least this many documents and nothing is being read.
        return !app_.busy() && app_.documents().size() >= static_cast<std::size_t>(name.toInt());
    }
    if (verb == "wait-answer") {
        // The selected matter's last question has ended, with an answer or an error.
        if (!app_.selected() || app_.asking()) return false;
        auto turns = app_.turns(*app_.selected());
        return !turns.empty() && (turns.back().answer || turns.back().error);
    }
    if (verb == "save-text") {
        // Here the name is the object name to collect, and rest is the output file; each visible
        // widget of that name writes one line. With no match, the file is simply left empty.
        QFile out(rest);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) fail("cannot write " + rest);
        QTextStream stream(&out);
        for (QWidget* top : QApplication::topLevelWidgets())
            for (QWidget* widget : top->findChildren<QWidget*>(name))
                if (widget->isVisible()) stream << textOf(widget) << '\n';
        return true;
    }
    if (verb == "save-turn") {
        // The name is the output file. It gets "answer" or "error" for the last turn, then the
        // error's text; it stays empty when no matter is selected or it has no turns.
        QFile out(name);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) fail("cannot write " + name);
        auto turns = app_.selected() ? app_.turns(*app_.selected()) : std::vector<Turn>{};
        QTextStream stream(&out);
        if (!turns.empty()) {
            const Turn& turn = turns.back();
            stream << (turn.answer ? "answer" : "error") << '\n';
            if (turn.error) stream << QString::fromStdString(*turn.error) << '\n';
        }
        return true;
    }
    if (verb == "screenshot") {
        QScreen* screen = window_.screen();
        QRect frame = window_.frameGeometry();
        // Grabs the screen area under the window's frame, so the decoration and anything drawn
        // over the window are included.
        QPixmap shot = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        if (shot.isNull() || !shot.save(name)) fail("cannot save the screenshot " + name);
        return true;
    }
    if (verb == "wait-frame") {
        // The window manager has taken the window and drawn its frame.
        return window_.isVisible() && window_.frameGeometry() != window_.geometry();
    }
    if (verb == "wait-active") {
        QWidget* widget = findVisible<QWidget>(name);
        return widget && widget->isActiveWindow() && QGuiApplication::focusWindow();
    }
    if (verb == "key" || verb == "type-keys") {
        QWindow* focused = QGuiApplication::focusWindow();
        if (!focused) return false;
        const QString keys = step.section(' ', 1);
        if (verb == "key") {
            // Parsed as in "Return" or "Ctrl+S", but only the key of the first combination is
            // sent, and pressKey adds no modifiers.
            const QKeySequence sequence = QKeySequence::fromString(keys);
            if (sequence.isEmpty())
                fail("unknown key: " + keys);
            else
                pressKey(focused, sequence[0].key(), QString());
        } else {
            // Each character is sent as its own press and release, carrying the character as the
            // event's text.
            for (const QChar character : keys)
                pressKey(focused, QKeySequence(QString(character))[0].key(), QString(character));
        }
        return true;
    }
    if (verb == "save-geometry") {
        // The frame of a shown window (the main window, a sheet) and its screen's free area.
        QWidget* widget = findVisible<QWidget>(name);
        if (!widget) return false;
        const QRect frame = widget->window()->frameGeometry();
        const QRect available = widget->window()->screen()->availableGeometry();
        // One line per step, such as "main 10 20 800 600 available 0 0 1920 1050", describing the
        // widget's top-level window.
        appendLine(rest, QString("%1 %2 %3 %4 %5 available %6 %7 %8 %9")
                             .arg(name)
                             .arg(frame.x())
                             .arg(frame.y())
                             .arg(frame.width())
                             .arg(frame.height())
                             .arg(available.x())
                             .arg(available.y())
                             .arg(available.width())
                             .arg(available.height()));
        return true;
    }
    if (verb == "save-font") {
        QWidget* widget = findVisible<QWidget>(name);
        if (!widget) return false;
        // QFontInfo gives the pixel size of the font actually matched, not the one requested.
        appendLine(rest, QString("%1 %2").arg(name).arg(QFontInfo(widget->font()).pixelSize()));
        return true;
    }
    if (verb == "save-focus") {
        QWidget* focus = QApplication::focusWidget();
        // The name is the output file; a focused widget with no object name writes an empty line.
        appendLine(name, focus ? focus->objectName() : QString("(none)"));
        return true;
    }
    if (verb == "wait-file") return QFileInfo::exists(name);
    if (verb == "sleep") {
        // The name gives milliseconds since the step began; ticks come every 50 ms, so the wait
        // can run up to one tick longer.
        return std::chrono::steady_clock::now() - stepStarted_ >
               std::chrono::milliseconds(name.toInt());
    }
    if (verb == "close") {
        window_.close();
        return true;
    }
    // An unknown verb fails at once instead of waiting out stepLimit.
    fail("unknown step: " + step);
    return false;
}

} // namespace haldimere::desktop
