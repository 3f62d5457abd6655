// openat with O_NOFOLLOW and O_NONBLOCK, then fstat on the handle itself: what is checked is
// what is read, so nothing can be swapped in between the check and the read.
#include "HaldimereCore/models/FolderFile.h"
#include "HaldimereCore/platform/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace haldimere {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throwSystem(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void refuse(const fs::path& path) {
    throw ModelFileRefused::notRegular(path);
}

} // namespace

ModelFileRefused::ModelFileRefused(std::string sentence, const std::filesystem::path& path)
    : std::filesystem::filesystem_error(sentence, path,
                                        std::make_error_code(std::errc::invalid_argument)),
      sentence_(std::move(sentence)) {}

ModelFileRefused ModelFileRefused::notRegular(const std::filesystem::path& path) {
    return ModelFileRefused(path.filename().string() +
                                " in the model's folder is a link or a special file, not a "
                                "regular file, so the folder can't be used.",
                            path);
}

FolderFile FolderFile::open(int folder, const std::string& name, const fs::path& shown) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
    const int descriptor =
        ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0) {
        const int error = errno;
        if (error == ELOOP) refuse(shown); // the name is a link
        throwSystem("Cannot open the file", shown, error);
    }
    return adopt(descriptor, shown);
}

FolderFile FolderFile::open(const fs::path& path) {
    return open(AT_FDCWD, path.string(), path);
}

FolderFile FolderFile::adopt(int descriptor, const fs::path& shown) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        const int error = errno;
        ::close(descriptor);
        throwSystem("Cannot read the file's attributes", shown, error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(descriptor);
        // A folder keeps the system's own error, as reading one would give.
        if (S_ISDIR(info.st_mode)) throwSystem("Cannot read the file", shown, EISDIR);
        refuse(shown);
    }
    // Reads of a regular file never block; the flag only mattered for the open.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags >= 0) ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    return FolderFile(descriptor, shown);
}

FolderFile::FolderFile(FolderFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}

FolderFile::~FolderFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::int64_t FolderFile::size() const {
    struct stat info {};
    if (::fstat(descriptor_, &info) != 0) throwSystem("Cannot read the file's size", path_, errno);
    return static_cast<std::int64_t>(info.st_size);
}

std::size_t FolderFile::readAt(char* buffer, std::size_t capacity, std::int64_t offset) const {
    return readFully(descriptor_, buffer, capacity, offset, path_);
}

} // namespace haldimere
