// BrokerModelsLauncher: one short blocking exchange with the broker, run on the global pool.
#include "Haldimere/app/BrokerModelsLauncher.h"

#include <QtConcurrent>

namespace haldimere::desktop {

// The shared broker is kept for every request, and a notifier on its end descriptor is made here,
// on the thread that constructs this object.
BrokerModelsLauncher::BrokerModelsLauncher(std::shared_ptr<LaunchBroker> broker)
    : broker_(std::move(broker)) {
    // With no broker, or no descriptor to watch, ended_ stays null and no end is ever collected
    // here.
    if (!broker_ || broker_->endedNotifier() < 0) return;
    ended_ = std::make_unique<QSocketNotifier>(broker_->endedNotifier(), QSocketNotifier::Read);
    QObject::connect(ended_.get(), &QSocketNotifier::activated, ended_.get(), [this] {
        // Once the exit status is collected, the notifier is switched off so it stops firing.
        if (broker_->reapIfEnded()) ended_->setEnabled(false);
    });
}

void BrokerModelsLauncher::open(const std::string& url, Completion completion) {
    if (!broker_) {
        completion(std::string("Haldimere's launcher is not running. Quit and reopen Haldimere."));
        return;
    }
    (void)QtConcurrent::run([broker = broker_, url, completion = std::move(completion)] {
        try {
            broker->open(url);
            completion(std::nullopt);
        } catch (const std::exception& error) {
            // Only errors derived from std::exception become the message handed to completion.
            completion(std::string(error.what()));
        }
    });
}

} // namespace haldimere::desktop
