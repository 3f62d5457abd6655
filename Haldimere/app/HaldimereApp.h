// The desktop program's application: the one AppModel, the one main window "Haldimere" (1240 × 780,
// at least 900 × 600, both limited to the screen's free area) whose content is ContentView, in the
// accent colour, and the menu commands. The program quits when that window closes.
#pragma once

#include "Haldimere/app/HaldimereCommands.h"
#include "Haldimere/state/AppModel.h"
#include "Haldimere/views/ContentView.h"

#include <QIcon>
#include <QObject>

#include <memory>

namespace haldimere::desktop {

class HaldimereApp {
  public:
    explicit HaldimereApp(AppModel::Options options = {}, PrivacyView::Probe probe = {});
    ~HaldimereApp();

    AppModel& app() { return *app_; }
    ContentView& window() { return *window_; }
    HaldimereCommands& commands() { return *commands_; }

    // Shows the window at its default size.
    void show();

    // Shows the window again if it was minimised or hidden, raises it and asks for the focus (a
    // later start of the program asked for it). The window's "forwardRequests" property counts
    // the calls, for the tests that start the program twice.
    void bringForward();

    // The logo as the program's icon, rendered at the usual sizes.
    static QIcon icon();

    // The connection test's targets in the end-to-end tests: HALDIMERE_TEST_PROBE_TARGETS lists
    // "127.0.0.1:port" entries separated by commas. Only loopback addresses are taken; anything
    // else leaves the real targets in place. Empty when the variable is not set.
    static PrivacyView::Probe probeFromEnvironment();

    static constexpr QSize defaultSize{1240, 780};
    static constexpr QSize minimumSize{900, 600};

    // Keeps the application palette in the accent: selections, links, progress and tooltips.
    class AccentTint : public QObject {
      public:
        static void apply();

      protected:
        bool eventFilter(QObject* watched, QEvent* event) override;
    };

  private:
    // Sizes the window to the screen it opens on.
    void fitToScreen();

    std::unique_ptr<AccentTint> accent_;
    std::unique_ptr<AppModel> app_;
    std::unique_ptr<ContentView> window_;
    HaldimereCommands* commands_ = nullptr;
};

} // namespace haldimere::desktop
