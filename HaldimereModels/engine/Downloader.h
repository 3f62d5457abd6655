// The download engine: the one stateful object of the downloader. It lives on the main thread
// and announces every change of its fields through signals; the install itself runs on a
// worker thread (Installer) and hands its progress back here.
//
// States: idle -> downloading (start) -> verifying (every file in place) -> done, or failed
// from downloading or verifying; cancel() returns to idle at once from any state.
#pragma once

#include "HaldimereCore/models/ModelCatalog.h"
#include "HaldimereModels/engine/FileFetcher.h"
#include "HaldimereModels/engine/HubAddress.h"
#include "HaldimereModels/engine/Installer.h"
#include "HaldimereModels/engine/RateEstimate.h"

#include <QObject>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace haldimere::downloader {

class Downloader : public QObject {
    Q_OBJECT

  public:
    struct State {
        enum class Case { idle, downloading, verifying, done, failed };
        Case value = Case::idle;
        std::string failure; // the sentence shown for `failed`

        static State idle() { return {Case::idle, {}}; }
        static State failed(std::string sentence) { return {Case::failed, std::move(sentence)}; }
        bool isBusy() const { return value == Case::downloading || value == Case::verifying; }
        bool operator==(const State&) const = default;
    };

    struct Settings {
        std::vector<ListedModel> catalog;
        HubAddress hub;
        TransferLimits limits;

        // The catalog that ships with the program, the real hub and the standard limits.
        static Settings standard();
    };

    explicit Downloader(Settings settings, QObject* parent = nullptr);
    ~Downloader() override;

    // The Models.json compiled into the program; the empty list when it is missing or not a
    // catalog.
    static std::vector<ListedModel> bundledCatalog();

    const State& state() const { return state_; }
    const std::optional<ListedModel>& current() const { return current_; }
    std::int64_t received() const { return received_; }
    const std::vector<std::string>& installed() const { return installed_; }
    double rate() const { return estimate_.rate(); }
    const std::optional<RateEstimate::Sample>& lastSample() const { return estimate_.lastSample(); }
    const std::vector<ListedModel>& catalog() const { return settings_.catalog; }
    bool hasTask() const { return task_ != nullptr; }

    // Starts installing `model` unless an install is downloading or verifying.
    void start(const ListedModel& model);

    // The Cancel button: stops the install task and shows nothing under way at once. A folder
    // check already running finishes and still reports its ending.
    void cancel();

    // A new total of bytes done: moves `received` and the rate estimate.
    void progressed(std::int64_t total);

    // The time-left text for the current release.
    std::string remaining() const;

    // Replaces the clock of the rate estimate (tests step time by hand).
    void setClock(std::function<RateEstimate::Clock::time_point()> clock);

  signals:
    void stateChanged();
    void currentChanged();
    void receivedChanged();
    void installedChanged();
    void rateChanged();

  private:
    void setState(State state);
    void setReceived(std::int64_t received);
    void finish(const std::shared_ptr<InstallControl>& control, const InstallOutcome& outcome,
                std::vector<std::string> installed);

    Settings settings_;
    State state_;
    std::optional<ListedModel> current_;
    std::int64_t received_ = 0;
    std::vector<std::string> installed_;
    RateEstimate estimate_;
    std::function<RateEstimate::Clock::time_point()> clock_;
    std::shared_ptr<InstallControl> task_;               // the install started last
    std::vector<std::weak_ptr<InstallControl>> running_; // every install not yet ended
    // One worker: an install started after a cancellation waits for the cancelled one to end,
    // so two installs never write the same folder at once.
    QThreadPool worker_;
};

} // namespace haldimere::downloader
