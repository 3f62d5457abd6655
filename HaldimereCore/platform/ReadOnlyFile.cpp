// The non-blocking open, stat and read loop behind every whole-file read of the core.
#include "HaldimereCore/platform/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace haldimere {

namespace {

[[noreturn]] void throwSystem(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(error, std::generic_category()));
}

} // namespace

ReadOnlyFile ReadOnlyFile::open(const std::filesystem::path& path, Links links) {
    // O_NONBLOCK lets opening a named pipe with no writer return at once instead of waiting; with
    // Links::refuse, O_NOFOLLOW makes the open fail when the last component is a symbolic link.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK |
                                                    (links == Links::refuse ? O_NOFOLLOW : 0));
    if (descriptor < 0) throwSystem("Cannot open the file", path, errno);
    return ReadOnlyFile(descriptor, path);
}

// The moved-from object keeps -1, so only the new owner's destructor closes the descriptor.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}

ReadOnlyFile::~ReadOnlyFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool ReadOnlyFile::isRegularFile() const {
    struct stat info {};
    return ::fstat(descriptor_, &info) == 0 && S_ISREG(info.st_mode);
}

std::size_t ReadOnlyFile::size() const {
    struct stat info {};
    // A failed fstat reads as size 0, the same as an empty file.
    if (::fstat(descriptor_, &info) != 0) return 0;
    return static_cast<std::size_t>(info.st_size);
}

void ReadOnlyFile::adviseSequential() const {
    ::posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::size_t readFully(int descriptor, char* buffer, std::size_t capacity, std::int64_t offset,
                      const std::filesystem::path& path) {
    std::size_t filled = 0;
    while (filled < capacity) {
        // With an offset, each pread starts past the bytes already gathered: offset 100 and a
        // first read of 4096 bytes put the next read at 4196, leaving the descriptor's position
        // alone.
        const ssize_t got = offset < 0
                                ? ::read(descriptor, buffer + filled, capacity - filled)
                                : ::pread(descriptor, buffer + filled, capacity - filled,
                                          static_cast<off_t>(offset) + static_cast<off_t>(filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            throwSystem("Cannot read the file", path, errno);
        }
        // Zero bytes means end of file, so a result below capacity marks the end.
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

std::size_t ReadOnlyFile::read(char* buffer, std::size_t capacity) {
    // -1 selects plain read(), which advances the descriptor's position.
    return readFully(descriptor_, buffer, capacity, -1, path_);
}

} // namespace haldimere
