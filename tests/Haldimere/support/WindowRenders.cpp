// WindowRenders: the dark palette is Fusion's standard dark one, as a dark desktop would give.
#include "WindowRenders.h"

#include "Haldimere/views/MereColor.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace haldimere::desktop::testing {

namespace {

// Starts from a default QPalette and sets each role for every colour group at once, then overrides
// three text roles in the Disabled group only, so disabled buttons, labels and fields are drawn
// dimmer than enabled ones. Roles not named here keep QPalette's defaults.
QPalette darkPalette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2d));
    dark.setColor(QPalette::WindowText, QColor(0xec, 0xec, 0xec));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x20));
    dark.setColor(QPalette::AlternateBase, QColor(0x32, 0x32, 0x35));
    dark.setColor(QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3c));
    dark.setColor(QPalette::ToolTipText, QColor(0xec, 0xec, 0xec));
    dark.setColor(QPalette::Text, QColor(0xec, 0xec, 0xec));
    dark.setColor(QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3c));
    dark.setColor(QPalette::ButtonText, QColor(0xec, 0xec, 0xec));
    dark.setColor(QPalette::BrightText, Qt::white);
    dark.setColor(QPalette::Highlight, QColor(0x73, 0xc2, 0x9e));
    dark.setColor(QPalette::HighlightedText, QColor(0x10, 0x20, 0x18));
    dark.setColor(QPalette::Link, QColor(0x73, 0xc2, 0x9e));
    dark.setColor(QPalette::Mid, QColor(0x48, 0x48, 0x4a));
    dark.setColor(QPalette::Dark, QColor(0x1c, 0x1c, 0x1e));
    dark.setColor(QPalette::Light, QColor(0x5a, 0x5a, 0x5c));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x7a, 0x7a, 0x7e));
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x7a, 0x7a, 0x7e));
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(0x7a, 0x7a, 0x7e));
    return dark;
}

// Builds a fresh widget on each call, so the light and dark pictures never share state. The widget
// is shown before `prepare` runs so that windows `prepare` opens have a visible parent. The widget
// and its children are destroyed when this returns.
void renderOne(const QString& file, const std::function<std::unique_ptr<QWidget>()>& build,
               const std::function<void(QWidget&)>& prepare, const QString& window) {
    std::unique_ptr<QWidget> widget = build();
    widget->show();
    if (prepare) prepare(*widget);
    // Five passes let posted show, layout, polish and palette-change events settle before the
    // grab. With fewer passes the picture can miss late repaints.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    // findChild searches all descendants, so a dialog parented to the widget is found by its
    // object name. If no descendant has that name, `shown` is null and no file is written for this
    // appearance.
    QWidget* shown = window.isEmpty() ? widget.get() : widget->findChild<QWidget*>(window);
    if (shown) shown->grab().save(file);
}

} // namespace

void renderLightAndDark(const QString& name, const std::function<std::unique_ptr<QWidget>()>& build,
                        const std::function<void(QWidget&)>& prepare, const QString& window) {
    // With the variable unset or empty, the function returns before touching the application's
    // palette or style, so an ordinary test run writes nothing and changes nothing.
    QString folder = qEnvironmentVariable("HALDIMERE_SCREENSHOT_DIR");
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    // The palette and style name are saved so they can be put back after both renders.
    QPalette original = QApplication::palette();
    QString originalStyle = QApplication::style()->name();
    // The style is switched first so that the following standardPalette() is Fusion's own light
    // palette.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    // The program carries its accent through the palette; the pictures show it as it does.
    QApplication::setPalette(MereColor::tinted(QApplication::style()->standardPalette()));
    renderOne(folder + "/" + name + "-light.png", build, prepare, window);
    QApplication::setPalette(MereColor::tinted(darkPalette()));
    renderOne(folder + "/" + name + "-dark.png", build, prepare, window);
    // The palette is restored before the style, in the reverse of the order they were set.
    QApplication::setPalette(original);
    QApplication::setStyle(QStyleFactory::create(originalStyle));
}

} // namespace haldimere::desktop::testing
