// RecordFile: the rule is checked on the path as given and again on the folder as the kernel
// resolved it, so a link made by the sandboxed program cannot lead the write into a hidden
// folder; the file itself is written beside its final name and renamed into place, which never
// follows a link at that name and never writes into another name of the same file.
#include "Haldimere/app/RecordFile.h"

#include "HaldimereCore/records/RecordErrors.h"
#include "HaldimereCore/records/SessionRecord.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace haldimere::desktop {

namespace {

constexpr std::size_t longestPath = 4096;
constexpr std::string_view suffix = ".json";

[[noreturn]] void refuse(const std::string& sentence) {
    throw RecordFileError(sentence);
}

[[noreturn]] void refuseWithSystemReason(int error) {
    refuse(std::string(std::strerror(error)) + ".");
}

[[noreturn]] void refuseHidden() {
    refuse("Haldimere doesn't save session records in hidden folders or as hidden files (names "
           "that start with a dot). Choose another place.");
}

// True when any part of the absolute `path` starts with a dot: hidden folders and files, "."
// and "..".
bool hasHiddenPart(const std::filesystem::path& path) {
    for (const auto& part : path.relative_path())
        if (!part.empty() && part.native().front() == '.') return true;
    return false;
}

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
};

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) refuseWithSystemReason(written < 0 ? errno : ENOSPC);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// True when the plain file `name` in `folder` reads as a session record.
bool holdsARecord(int folder, const std::string& name) {
    Descriptor file(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < 0 || static_cast<std::size_t>(status.st_size) > RecordFile::largest)
        return false;
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t read = ::read(file.fd, bytes.data() + got, bytes.size() - got);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) return false;
        got += static_cast<std::size_t>(read);
    }
    try {
        SessionRecord::fromJSON(bytes);
        return true;
    } catch (const SessionRecordError&) {
        return false;
    }
}

std::string temporaryName(const std::string& name) {
    std::random_device random;
    return "." + name + "." + std::to_string(random()) + ".part";
}

} // namespace

namespace {

// The folder of an accepted place, open, and the file's name in it.
struct Place {
    Descriptor folder;
    std::string name;
};

// Every check of the place; what the bytes are plays no part.
Place openPlace(const std::string& path) {
    const std::filesystem::path given(path);
    if (path.empty() || path.size() > longestPath || path.find('\0') != std::string::npos ||
        !given.is_absolute() || !given.has_filename())
        refuse("Haldimere can't save a session record there. Choose a folder and a file name.");
    std::string name = given.filename().string();
    if (name.size() <= suffix.size() || !name.ends_with(suffix))
        refuse("Haldimere saves session records only as files whose names end in .json.");
    if (hasHiddenPart(given)) refuseHidden();

    Descriptor folder(
        ::open(given.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (folder.fd < 0) refuseWithSystemReason(errno);
    // Where the folder really is, links followed: the same rule holds there.
    std::error_code unresolved;
    const std::filesystem::path real =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder.fd), unresolved);
    if (unresolved || !real.is_absolute())
        refuse("Haldimere couldn't tell where that folder is, so the record was not saved.");
    if (hasHiddenPart(real)) refuseHidden();

    struct stat existing {};
    if (::fstatat(folder.fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(existing.st_mode))
            refuse("Something that is not a plain file already has that name. Choose another "
                   "name.");
        // Only an earlier record is replaced: no other file of the person's is lost to one.
        if (!holdsARecord(folder.fd, name))
            refuse("A file of that name that is not a session record is already there. Choose "
                   "another name.");
    } else if (errno != ENOENT) {
        refuseWithSystemReason(errno);
    }
    return Place{std::move(folder), std::move(name)};
}

} // namespace

void RecordFile::checkPlace(const std::string& path) {
    openPlace(path);
}

void RecordFile::save(const std::string& path, std::string_view bytes) {
    Place place = openPlace(path);
    if (bytes.size() > largest) refuse("The session record is too large to save.");
    bool record = false;
    try {
        record = SessionRecord::fromJSON(bytes).json() == bytes;
    } catch (const SessionRecordError&) {
        record = false;
    }
    if (!record)
        refuse("That is not a session record as Haldimere writes it, so it was not saved.");

    const int folder = place.folder.fd;
    const std::string part = temporaryName(place.name);
    Descriptor file(::openat(folder, part.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                             0644));
    if (file.fd < 0) refuseWithSystemReason(errno);
    try {
        writeAll(file.fd, bytes);
        if (::fsync(file.fd) != 0) refuseWithSystemReason(errno);
        // rename() replaces a link at the final name rather than following it.
        if (::renameat(folder, part.c_str(), folder, place.name.c_str()) != 0)
            refuseWithSystemReason(errno);
    } catch (const RecordFileError&) {
        ::unlinkat(folder, part.c_str(), 0);
        throw;
    }
    ::fsync(folder);
}

} // namespace haldimere::desktop
