// The install of one catalog release into its folder under the shared models folder, run from
// start to end on one worker thread: keep the files that already match, fetch the rest (each
// failed fetch tried once more at once), check every file, check the folder fingerprint and
// write ".complete" last. It holds no Qt types, so it can be driven without an event loop.
//
// The release folder is opened once, without following a link, and locked (flock) for the
// whole install, so two engines (two programs, or a program and a stale one) never write one
// folder at a time. Every item in it is reached through that handle and never followed.
#pragma once

#include "HaldimereCore/models/FolderFile.h"
#include "HaldimereCore/models/FolderHandle.h"
#include "HaldimereCore/models/ModelCatalog.h"
#include "HaldimereModels/engine/FileFetcher.h"
#include "HaldimereModels/engine/HubAddress.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace haldimere::downloader {

// Shared between the engine and one install's worker.
struct InstallControl {
    std::atomic<bool> cancelled{false}; // the Cancel button: ends a transfer or the file loop
    std::atomic<bool> abandoned{false}; // the engine is going away: also stops hashing
};

// What an install tells its owner while it runs; called on the worker thread.
struct InstallReports {
    // Bytes of the release done, including the file in transfer; at most every 100 ms.
    std::function<void(std::int64_t)> transferred;
    // A new count set outright: a kept or fetched file added, or a failed attempt taken back.
    std::function<void(std::int64_t)> counted;
    // Every file is in place; the folder check begins.
    std::function<void()> verifying;
};

struct InstallOutcome {
    enum class Ending { done, failed, cancelled };
    Ending ending = Ending::done;
    std::string failure; // the sentence for `failed`
};

class Installer {
  public:
    Installer(std::optional<std::filesystem::path> root, HubAddress hub, TransferLimits limits);

    // Installs `model`; never throws: every ending is in the outcome.
    InstallOutcome run(const ListedModel& model, InstallControl& control,
                       const InstallReports& reports);

    // Whether `name` can be a folder or file name inside the models folder: not empty, no "/",
    // no "..", no leading "." (hidden names are the engine's own: ".complete", part files).
    static bool isPlainName(const std::string& name);

    // The sentence of an install that finds its release folder locked by another.
    static constexpr const char* busyText =
        "Another copy of Haldimere Models is installing this model, so this one didn't start.";

  private:
    void install(const ListedModel& model, InstallControl& control, const InstallReports& reports);
    bool isKept(const ModelFile& file, const FolderHandle& folder,
                const std::filesystem::path& shown, InstallControl& control);
    void fetch(const ModelFile& file, const ListedModel& model, const FolderHandle& folder,
               const std::filesystem::path& shown, InstallControl& control,
               const InstallReports& reports);

    std::optional<std::filesystem::path> root_;
    HubAddress hub_;
    TransferLimits limits_;
    std::int64_t received_ = 0;
};

} // namespace haldimere::downloader
