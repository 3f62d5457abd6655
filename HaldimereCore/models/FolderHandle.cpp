// The folder is opened with O_DIRECTORY (and O_NOFOLLOW when links are refused); its handle is
// what openat and fstatat start from.
#include "HaldimereCore/models/FolderHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace haldimere {

namespace fs = std::filesystem;

FolderHandle FolderHandle::open(const fs::path& path, Links links) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (links == Links::refuse) flags |= O_NOFOLLOW;
    const int descriptor = ::open(path.c_str(), flags);
    if (descriptor < 0) {
        const int error = errno;
        // With O_DIRECTORY a link is reported as "not a folder" rather than as a link.
        struct stat info {};
        if (links == Links::refuse &&
            (error == ELOOP ||
             (error == ENOTDIR && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))))
            throw ModelFileRefused::notRegular(path);
        throw fs::filesystem_error("Cannot open the folder", path,
                                   std::error_code(error, std::generic_category()));
    }
    return FolderHandle(descriptor);
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

FolderHandle::~FolderHandle() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

} // namespace haldimere
