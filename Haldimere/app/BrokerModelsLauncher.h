// The launcher AppModel uses in the sandboxed program: it hands the install request to the launch
// broker, which runs outside the sandbox, and reports the broker's answer.
#pragma once

#include "Haldimere/app/LaunchBroker.h"
#include "Haldimere/state/ModelsLauncher.h"

#include <QSocketNotifier>

#include <memory>

namespace haldimere::desktop {

class BrokerModelsLauncher : public ModelsLauncher {
  public:
    // `broker` may be null when it could not be started; every request then fails. Create it on
    // the main thread once the application exists: it watches there for the broker's end and
    // collects its exit status, so an ended broker never lingers as a zombie.
    explicit BrokerModelsLauncher(std::shared_ptr<LaunchBroker> broker);

    // Asks the broker on a pool thread, so the main thread never waits on the socket.
    void open(const std::string& url, Completion completion) override;

  private:
    std::shared_ptr<LaunchBroker> broker_;
    std::unique_ptr<QSocketNotifier> ended_;
};

} // namespace haldimere::desktop
