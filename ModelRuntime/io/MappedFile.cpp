// Read-only mmap of a model file, released when the owner goes away.
#include "ModelRuntime/io/MappedFile.h"

#include "ModelRuntime/io/LoadError.h"
#include "ModelRuntime/io/ModelFile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace haldimere::runtime {

MappedFile MappedFile::open(const std::filesystem::path& path) {
    // openModelFile refuses links and anything that is not a regular file, and the caller owns the
    // descriptor it returns.
    const int fd = openModelFile(path);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        throw LoadError("The model file " + path.filename().string() + " is not a regular file.");
    }
    size_t size = static_cast<size_t>(info.st_size);
    // A zero-length mmap fails, so an empty file becomes a null mapping of size 0 instead.
    if (size == 0) {
        ::close(fd);
        return MappedFile(nullptr, 0);
    }
    // MAP_PRIVATE with PROT_READ means this process never writes to the file through the mapping.
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // errno is saved first, because close may overwrite it before the error is reported.
    int mapError = errno;
    ::close(fd); // the mapping keeps the file alive
    if (address == MAP_FAILED) {
        throw LoadError("Cannot map the model file " + path.filename().string() + ": " +
                        std::strerror(mapError) + ".");
    }
    return MappedFile(static_cast<const std::byte*>(address), size);
}

void MappedFile::releasePages(const std::byte* begin, size_t bytes) const {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // first rounds begin up to a page boundary and end rounds begin + bytes down to one. With
    // 4096-byte pages, begin 100 and bytes 10000 give first 4096 and end 8192: one page. A range
    // inside a single page releases nothing.
    const auto first = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
    const auto end = (reinterpret_cast<uintptr_t>(begin) + bytes) / page * page;
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // A self-move must not release the mapping it would then keep.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    release();
}

void MappedFile::release() {
    // Both fields are reset, so a second release, or the destructor of a moved-from object, does
    // nothing.
    if (data_ != nullptr) {
        ::munmap(const_cast<std::byte*>(data_), size_);
        data_ = nullptr;
        size_ = 0;
    }
}

} // namespace haldimere::runtime
