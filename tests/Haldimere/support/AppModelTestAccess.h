// Puts an AppModel into chosen states directly (a running turn, a busy import, a ready model),
// for the views' tests, screenshots and benchmark, which need states that real work would only
// pass through briefly.
#pragma once

#include "Haldimere/state/AppModel.h"

#include <QString>
#include <string>
#include <utility>
#include <vector>

namespace haldimere::desktop {

class AppModelTestAccess {
  public:
    static void setModel(AppModel& app, ModelState model) { app.setModel(std::move(model)); }
    static void setBusy(AppModel& app, const std::string& text) { app.setBusy(text); }
    // Out of line, where an empty optional's copy does not trip the compiler's
    // maybe-uninitialized check in sanitized builds.
    [[gnu::noinline]] static void clearBusy(AppModel& app) { app.setBusy(std::nullopt); }
    static void setAsking(AppModel& app, bool asking) { app.setAsking(asking); }
    static void setMatters(AppModel& app, std::vector<MatterInfo> matters) {
        app.setMatters(std::move(matters));
    }
    static void setTurns(AppModel& app, const std::string& matterID, std::vector<Turn> turns) {
        app.turns_[matterID] = std::move(turns);
        emit app.turnsChanged(QString::fromStdString(matterID));
    }
    // Changes one turn in place and announces it, as a streamed update does.
    template <typename Change>
    static void changeTurn(AppModel& app, const std::string& matterID, std::size_t position,
                           Change&& change) {
        change(app.turns_[matterID].at(position));
        emit app.turnsChanged(QString::fromStdString(matterID));
    }
};

} // namespace haldimere::desktop
