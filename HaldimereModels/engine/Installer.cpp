// One release's install on the worker thread. Nothing is moved into the release folder before
// its size and SHA-256 match the catalog, and ".complete" is written only after the folder
// fingerprint matched, so an interrupted install never leaves a wrong file or a false marker.
#include "HaldimereModels/engine/Installer.h"

#include "HaldimereCore/models/SharedModels.h"
#include "HaldimereModels/engine/DownloadError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace haldimere::downloader {
namespace {

namespace fs = std::filesystem;

constexpr auto reportInterval = std::chrono::milliseconds(100);

// Thrown from a hash's progress callback to stop it; never leaves the installer.
struct HashStopped {};

std::string describe(const std::exception& error) {
    if (const auto* system = dynamic_cast<const fs::filesystem_error*>(&error)) {
        const auto code = system->code();
        if (code == std::errc::no_space_on_device)
            return "The disk is full, so the download stopped. Free some space and try again.";
        std::string text = "The model's folder couldn't be used: " + code.message();
        if (!system->path1().empty()) text += " (" + system->path1().filename().string() + ")";
        return text + ".";
    }
    return error.what();
}

fs::path partFile(const fs::path& destination) {
    fs::path part = destination;
    part += ".part";
    return part;
}

void writeMarker(const fs::path& folder) {
    const fs::path marker = folder / ".complete";
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw fs::filesystem_error("Cannot write the marker", marker,
                                   std::error_code(errno, std::generic_category()));
    ::close(fd);
}

} // namespace

Installer::Installer(std::optional<fs::path> root, HubAddress hub, TransferLimits limits)
    : root_(std::move(root)), hub_(std::move(hub)), limits_(limits) {}

bool Installer::isPlainName(const std::string& name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

InstallOutcome Installer::run(const ListedModel& model, InstallControl& control,
                              const InstallReports& reports) {
    received_ = 0;
    try {
        install(model, control, reports);
        return {InstallOutcome::Ending::done, {}};
    } catch (const InstallCancelled&) {
        return {InstallOutcome::Ending::cancelled, {}};
    } catch (const HashStopped&) {
        return {InstallOutcome::Ending::cancelled, {}};
    } catch (const std::exception& error) {
        return {InstallOutcome::Ending::failed, describe(error)};
    }
}

void Installer::install(const ListedModel& model, InstallControl& control,
                        const InstallReports& reports) {
    if (!model.files || !root_) throw std::runtime_error("This model can't be downloaded here.");
    // The identifier names a folder and each path a file in it; none may reach elsewhere.
    if (!isPlainName(model.id())) throw std::runtime_error("This model can't be downloaded here.");
    for (const auto& file : *model.files) {
        if (!isPlainName(file.path))
            throw std::runtime_error("This model's file list names a file outside its folder, "
                                     "so nothing was downloaded.");
    }

    const fs::path folder = *root_ / model.id();
    fs::create_directories(folder);
    std::error_code ignored;
    fs::remove(folder / ".complete", ignored);

    for (const auto& file : *model.files) {
        if (control.cancelled.load()) throw InstallCancelled();
        const fs::path destination = folder / file.path;
        if (isKept(file, destination, control)) {
            received_ += file.bytes;
            if (reports.counted) reports.counted(received_);
            continue;
        }
        try {
            fetch(file, model, destination, control, reports);
        } catch (const InstallCancelled&) {
            throw;
        } catch (const HashStopped&) {
            throw;
        } catch (const std::exception&) {
            // One immediate second try, whatever went wrong.
            fetch(file, model, destination, control, reports);
        }
    }

    if (reports.verifying) reports.verifying();
    const std::vector<ListedModel> only{model};
    const ModelCheck check = ModelCatalog::check(folder, only, [&](double) {
        if (control.abandoned.load()) throw HashStopped();
    });
    if (!check.listed) throw DownloadError::folderMismatch();
    writeMarker(folder);
}

bool Installer::isKept(const ModelFile& file, const fs::path& destination,
                       InstallControl& control) {
    // Anything that goes wrong here only means the file is fetched again.
    struct stat status {};
    if (::stat(destination.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (static_cast<std::int64_t>(status.st_size) != file.bytes) return false;
    try {
        // A file not yet judged loses nothing when a cancellation stops its hash.
        const std::string hash = ModelCatalog::fileSHA256(destination, [&](std::int64_t) {
            if (control.cancelled.load() || control.abandoned.load()) throw HashStopped();
        });
        return hash == file.sha256;
    } catch (const HashStopped&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

void Installer::fetch(const ModelFile& file, const ListedModel& model, const fs::path& destination,
                      InstallControl& control, const InstallReports& reports) {
    const auto hubAddress = model.url(file);
    if (!hubAddress) throw DownloadError::noSource();
    const std::int64_t base = received_;
    const fs::path part = partFile(destination);
    try {
        auto lastReport = std::chrono::steady_clock::now() - reportInterval;
        FileFetcher fetcher(part, [&](std::int64_t written) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastReport < reportInterval) return;
            lastReport = now;
            if (reports.transferred) reports.transferred(base + written);
        });
        const int status = fetcher.run(hub_.address(*hubAddress), hub_, limits_, control.cancelled);
        std::error_code ignored;
        if (status != 200) {
            fs::remove(part, ignored);
            throw DownloadError::http(status);
        }
        const std::string hash = ModelCatalog::fileSHA256(part, [&](std::int64_t) {
            if (control.abandoned.load()) throw HashStopped();
        });
        const auto size = fs::file_size(part, ignored);
        const std::int64_t bytes = ignored ? -1 : static_cast<std::int64_t>(size);
        if (hash != file.sha256 || bytes != file.bytes) {
            fs::remove(part, ignored);
            throw DownloadError::fingerprint(file.path);
        }
        // rename() replaces the old file in one step, so the destination never disappears.
        fs::rename(part, destination);
        received_ = base + bytes;
        if (reports.counted) reports.counted(received_);
    } catch (...) {
        // A partial transfer cannot be resumed (every attempt starts at the first byte), and on a
        // full disk its space is what the user needs back.
        std::error_code ignored;
        fs::remove(part, ignored);
        received_ = base;
        if (reports.counted) reports.counted(received_);
        throw;
    }
}

} // namespace haldimere::downloader
