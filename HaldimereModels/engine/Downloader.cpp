// The engine's main-thread side: its published fields, the start and cancel rules, and the
// hand-over of the worker's reports. Reports of an install that is no longer the latest one are
// dropped, so a cancelled install that is still winding down never moves a newer one's fields.
#include "HaldimereModels/engine/Downloader.h"

#include "HaldimereCore/models/SharedModels.h"

#include <QFile>
#include <QMetaObject>

#include <algorithm>

// Resources of a static library are registered by hand; the name is the .qrc file's. The macro
// declares its function in the enclosing namespace, so this stays at the global one.
static void registerCatalogResource() {
    Q_INIT_RESOURCE(catalog);
}

namespace haldimere::downloader {

Downloader::Settings Downloader::Settings::standard() {
    return Settings{bundledCatalog(), HubAddress(), TransferLimits()};
}

std::vector<ListedModel> Downloader::bundledCatalog() {
    registerCatalogResource();
    QFile file(QStringLiteral(":/Models.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    try {
        return ModelCatalog::load(std::string_view(bytes.constData(), bytes.size()));
    } catch (const std::exception&) {
        return {};
    }
}

Downloader::Downloader(Settings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), installed_(SharedModels::installed()),
      clock_([] { return RateEstimate::Clock::now(); }) {
    worker_.setMaxThreadCount(1);
}

Downloader::~Downloader() {
    for (const auto& weak : running_) {
        if (auto control = weak.lock()) {
            control->cancelled = true;
            control->abandoned = true;
        }
    }
    worker_.waitForDone();
}

void Downloader::setClock(std::function<RateEstimate::Clock::time_point()> clock) {
    clock_ = std::move(clock);
}

void Downloader::setState(State state) {
    if (state == state_) return;
    state_ = std::move(state);
    emit stateChanged();
}

void Downloader::setReceived(std::int64_t received) {
    // Each transfer is held to its file's catalog size; a catalog whose release total is below
    // the sum of its files still never shows more done than the total.
    if (current_ && received > current_->bytes)
        received = std::max<std::int64_t>(current_->bytes, 0);
    if (received == received_) return;
    received_ = received;
    emit receivedChanged();
}

void Downloader::start(const ListedModel& model) {
    if (state_.isBusy()) return;
    current_ = model;
    emit currentChanged();
    setReceived(0);
    const bool hadRate = estimate_.rate() != 0;
    estimate_.reset();
    if (hadRate) emit rateChanged();
    setState({State::Case::downloading, {}});

    auto control = std::make_shared<InstallControl>();
    task_ = control;
    std::erase_if(running_, [](const auto& weak) { return weak.expired(); });
    running_.push_back(control);

    Installer installer(SharedModels::root(), settings_.hub, settings_.limits);
    worker_.start([this, control, model, installer]() mutable {
        InstallReports reports;
        reports.transferred = [this, control](std::int64_t total) {
            QMetaObject::invokeMethod(
                this,
                [this, control, total] {
                    if (control == task_) progressed(total);
                },
                Qt::QueuedConnection);
        };
        reports.counted = [this, control](std::int64_t total) {
            QMetaObject::invokeMethod(
                this,
                [this, control, total] {
                    if (control == task_) setReceived(total);
                },
                Qt::QueuedConnection);
        };
        reports.verifying = [this, control] {
            QMetaObject::invokeMethod(
                this,
                [this, control] {
                    if (control == task_) setState({State::Case::verifying, {}});
                },
                Qt::QueuedConnection);
        };
        const InstallOutcome outcome = installer.run(model, *control, reports);
        std::vector<std::string> installed;
        if (outcome.ending == InstallOutcome::Ending::done) installed = SharedModels::installed();
        QMetaObject::invokeMethod(
            this,
            [this, control, outcome, installed = std::move(installed)]() mutable {
                finish(control, outcome, std::move(installed));
            },
            Qt::QueuedConnection);
    });
}

void Downloader::finish(const std::shared_ptr<InstallControl>& control,
                        const InstallOutcome& outcome, std::vector<std::string> installed) {
    if (control != task_) return;
    switch (outcome.ending) {
    case InstallOutcome::Ending::done:
        if (installed != installed_) {
            installed_ = std::move(installed);
            emit installedChanged();
        }
        setState({State::Case::done, {}});
        break;
    case InstallOutcome::Ending::failed:
        setState(State::failed(outcome.failure));
        break;
    case InstallOutcome::Ending::cancelled:
        setState(State::idle());
        break;
    }
}

void Downloader::cancel() {
    if (task_) task_->cancelled = true;
    setState(State::idle());
}

void Downloader::progressed(std::int64_t total) {
    setReceived(total);
    const double before = estimate_.rate();
    estimate_.progressed(total, clock_());
    if (estimate_.rate() != before) emit rateChanged();
}

std::string Downloader::remaining() const {
    return timeLeftText(current_ ? current_->bytes : 0, received_, estimate_.rate());
}

} // namespace haldimere::downloader
