// Renders widgets to PNG files in light and dark appearance for looking at them, into the folder
// named by HALDIMERE_SCREENSHOT_DIR (nothing is written when it is not set).
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace haldimere::desktop::testing {

// Builds the widget twice, once under the light palette and once under a dark Fusion palette,
// lets `prepare` put it into the state to show, and saves "<name>-light.png" and
// "<name>-dark.png". The application's palette is restored afterwards.
// With `window` set, the picture is of the window of that object name that `prepare` opened
// (an alert or a sheet) instead of the built widget.
void renderLightAndDark(const QString& name, const std::function<std::unique_ptr<QWidget>()>& build,
                        const std::function<void(QWidget&)>& prepare = {},
                        const QString& window = {});

} // namespace haldimere::desktop::testing
