// One release's install on the worker thread. Nothing is moved into the release folder before
// its size and SHA-256 match the catalog, and ".complete" is written only after the folder
// fingerprint matched, so an interrupted install never leaves a wrong file or a false marker.
// Each transfer goes to a part file this install creates itself (O_EXCL, never through a link);
// the handle it wrote is the one hashed, and the name is renamed into place only while it
// still names that very file.
#include "HaldimereModels/engine/Installer.h"

#include "HaldimereCore/models/SharedModels.h"
#include "HaldimereModels/engine/DownloadError.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace haldimere::downloader {
namespace {

namespace fs = std::filesystem;

constexpr auto reportInterval = std::chrono::milliseconds(100);
constexpr std::string_view partSuffix = ".part";

// Thrown from a hash's progress callback to stop it; never leaves the installer.
struct HashStopped {};

std::string describe(const std::exception& error) {
    if (dynamic_cast<const ModelFileRefused*>(&error)) return error.what();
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

[[noreturn]] void throwSystem(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Removes a name in the folder whatever it is (file, link, pipe), never following it.
void removeItem(const FolderHandle& folder, const std::string& name) {
    ::unlinkat(folder.descriptor(), name.c_str(), 0);
}

// Part files left by an install that was killed or lost its disk. They were never trusted;
// removing them gives their space back and clears any pipe or link someone left under the
// name a transfer is about to use.
void removeStaleParts(const FolderHandle& folder, const fs::path& shown) {
    const int copy = ::dup(folder.descriptor());
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!listing) {
        const int error = errno;
        if (copy >= 0) ::close(copy);
        throwSystem("Cannot list the folder", shown, error);
    }
    ::rewinddir(listing);
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.ends_with(partSuffix) && entry->d_type != DT_DIR) stale.emplace_back(name);
    }
    ::closedir(listing);
    for (const auto& name : stale)
        removeItem(folder, name);
}

std::string sizeText(std::int64_t bytes) {
    char text[32];
    if (bytes < 1'000'000'000)
        std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1e6);
    else
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

// The part file grows to the file's catalog size beside whatever it replaces, so that much
// must be free before the transfer starts.
void checkFreeSpace(const FolderHandle& folder, const ModelFile& file) {
    struct statvfs space {};
    if (::fstatvfs(folder.descriptor(), &space) != 0) return; // no figure: the write will tell
    const auto available =
        static_cast<std::int64_t>(space.f_bavail) * static_cast<std::int64_t>(space.f_frsize);
    if (available >= file.bytes) return;
    throw std::runtime_error("There isn't enough free space for " + file.path + " (" +
                             sizeText(file.bytes) + "; " + sizeText(available) +
                             " free). Free some space and try again.");
}

void writeMarker(const FolderHandle& folder, const fs::path& shown) {
    removeItem(folder, ".complete");
    const int fd = ::openat(folder.descriptor(), ".complete",
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throwSystem("Cannot write the marker", shown / ".complete", errno);
    ::close(fd);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
        if (!isPlainName(file.path) || file.path.ends_with(partSuffix))
            throw std::runtime_error("This model's file list names a file outside its folder, "
                                     "so nothing was downloaded.");
    }

    const fs::path shown = *root_ / model.id();
    std::error_code made;
    fs::create_directories(*root_, made);
    if (::mkdir(shown.c_str(), 0755) != 0 && errno != EEXIST)
        throwSystem("Cannot create the folder", shown, errno);
    std::optional<FolderHandle> opened;
    try {
        opened.emplace(FolderHandle::open(shown, FolderHandle::Links::refuse));
    } catch (const ModelFileRefused&) {
        throw std::runtime_error("The model's folder is a link to somewhere else, so nothing was "
                                 "downloaded into it.");
    }
    const FolderHandle& folder = *opened;
    // Held until the handle closes at the end of the install, whatever way it ends; the kernel
    // drops it when the program ends, so a killed install never blocks the next one.
    if (::flock(folder.descriptor(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw std::runtime_error(busyText);
        throwSystem("Cannot lock the folder", shown, errno);
    }
    removeItem(folder, ".complete");
    removeStaleParts(folder, shown);

    for (const auto& file : *model.files) {
        if (control.cancelled.load()) throw InstallCancelled();
        if (isKept(file, folder, shown, control)) {
            received_ += file.bytes;
            if (reports.counted) reports.counted(received_);
            continue;
        }
        checkFreeSpace(folder, file);
        try {
            fetch(file, model, folder, shown, control, reports);
        } catch (const InstallCancelled&) {
            throw;
        } catch (const HashStopped&) {
            throw;
        } catch (const std::exception&) {
            // One immediate second try, whatever went wrong.
            fetch(file, model, folder, shown, control, reports);
        }
    }

    if (reports.verifying) reports.verifying();
    const std::vector<ListedModel> only{model};
    const ModelCheck check = ModelCatalog::check(folder, shown, only, [&](double) {
        if (control.abandoned.load()) throw HashStopped();
    });
    if (!check.listed) throw DownloadError::folderMismatch();
    writeMarker(folder, shown);
}

bool Installer::isKept(const ModelFile& file, const FolderHandle& folder, const fs::path& shown,
                       InstallControl& control) {
    // Anything that goes wrong here (no file, a link or a pipe under its name, a failed read)
    // only means the file is fetched again; the rename then replaces whatever was there.
    try {
        const FolderFile existing =
            FolderFile::open(folder.descriptor(), file.path, shown / file.path);
        if (existing.size() != file.bytes) return false;
        // A file not yet judged loses nothing when a cancellation stops its hash.
        const std::string hash = ModelCatalog::fileSHA256(existing, [&](std::int64_t) {
            if (control.cancelled.load() || control.abandoned.load()) throw HashStopped();
        });
        return hash == file.sha256;
    } catch (const HashStopped&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

void Installer::fetch(const ModelFile& file, const ListedModel& model, const FolderHandle& folder,
                      const fs::path& shown, InstallControl& control,
                      const InstallReports& reports) {
    const auto hubAddress = model.url(file);
    if (!hubAddress) throw DownloadError::noSource();
    const std::int64_t base = received_;
    const std::string partName = file.path + std::string(partSuffix);
    try {
        // Created here and now, exclusively and not through a link: nothing else shares it.
        removeItem(folder, partName);
        const int created = ::openat(folder.descriptor(), partName.c_str(),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (created < 0) throwSystem("Cannot create the download file", shown / partName, errno);
        const FolderFile part = FolderFile::adopt(created, shown / partName);

        auto lastReport = std::chrono::steady_clock::now() - reportInterval;
        FileFetcher fetcher(part.descriptor(), file.bytes, [&](std::int64_t written) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastReport < reportInterval) return;
            lastReport = now;
            if (reports.transferred) reports.transferred(base + written);
        });
        int status = 0;
        try {
            status = fetcher.run(hub_.address(*hubAddress), hub_, limits_, control.cancelled);
        } catch (const WrongSize&) {
            throw DownloadError::fingerprint(file.path);
        }
        if (status != 200) throw DownloadError::http(status);
        const std::string hash = ModelCatalog::fileSHA256(part, [&](std::int64_t) {
            if (control.abandoned.load()) throw HashStopped();
        });
        const std::int64_t bytes = part.size();
        if (hash != file.sha256 || bytes != file.bytes) throw DownloadError::fingerprint(file.path);

        // The name must still be the file that was written and hashed.
        struct stat written {
        }, named{};
        if (::fstat(part.descriptor(), &written) != 0 ||
            ::fstatat(folder.descriptor(), partName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameFile(written, named))
            throw DownloadError::fingerprint(file.path);
        // renameat replaces the old file (or a link or pipe under its name) in one step.
        if (::renameat(folder.descriptor(), partName.c_str(), folder.descriptor(),
                       file.path.c_str()) != 0)
            throwSystem("Cannot move the download into place", shown / file.path, errno);
        received_ = base + bytes;
        if (reports.counted) reports.counted(received_);
    } catch (...) {
        // A partial transfer cannot be resumed (every attempt starts at the first byte), and on a
        // full disk its space is what the user needs back.
        removeItem(folder, partName);
        received_ = base;
        if (reports.counted) reports.counted(received_);
        throw;
    }
}

} // namespace haldimere::downloader
