// A model file read into aligned anonymous memory, released when the owner goes away.
#include "io/MappedFile.h"

#include "io/LoadError.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace haldimere::runtime {
namespace {

constexpr size_t kAlignment = 64;
constexpr size_t kHugePage = size_t(2) << 20;
// The file is read in chunks of this size, so that page faults and copies spread over threads.
constexpr size_t kReadChunk = size_t(8) << 20;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads [offset, offset + size) of fd into out; 0 or the errno of the failure (EIO when the file
// ends early, e.g. it shrank while being read).
int readFully(int fd, std::byte* out, size_t size, size_t offset) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return EIO;
        out += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<size_t>(got);
    }
    return 0;
}

}  // namespace

MappedFile MappedFile::open(const std::filesystem::path& path, size_t alignedOffset,
                            const ParallelFor& parallelFor) {
    const std::string name = path.filename().string();
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw LoadError("Cannot open the model file " + name + ": " + std::strerror(errno) + ".");
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw LoadError("The model file " + name + " is not a regular file.");
    }
    const size_t size = static_cast<size_t>(info.st_size);
    if (size == 0) return MappedFile(nullptr, 0, nullptr, 0);
    const size_t shift = (kAlignment - alignedOffset % kAlignment) % kAlignment;
    const size_t mappingSize = (shift + size + kHugePage - 1) / kHugePage * kHugePage;
    void* mapping = ::mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        throw LoadError("Cannot load the model file " + name + ": " + std::strerror(errno) + ".");
    }
    // Large pages, where the system allows them, spare the kernels most address translations.
    ::madvise(mapping, mappingSize, MADV_HUGEPAGE);
    MappedFile file(mapping, mappingSize, static_cast<std::byte*>(mapping) + shift, size);
    auto* out = static_cast<std::byte*>(mapping) + shift;
    std::atomic<int> failure{0};
    const size_t chunks = (size + kReadChunk - 1) / kReadChunk;
    const std::function<void(size_t)> readChunk = [&](size_t chunk) {
        if (failure.load() != 0) return;
        const size_t begin = chunk * kReadChunk;
        const int error = readFully(fd.get(), out + begin, std::min(kReadChunk, size - begin), begin);
        if (error != 0) failure.store(error);
    };
    if (parallelFor) {
        parallelFor(chunks, readChunk);
    } else {
        for (size_t chunk = 0; chunk < chunks; ++chunk) readChunk(chunk);
    }
    if (failure.load() != 0) {
        throw LoadError("Cannot read the model file " + name + ": " + std::strerror(failure.load()) + ".");
    }
    return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mappingSize_(std::exchange(other.mappingSize_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        mapping_ = std::exchange(other.mapping_, nullptr);
        mappingSize_ = std::exchange(other.mappingSize_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() {
    if (mapping_ != nullptr) {
        ::munmap(mapping_, mappingSize_);
        mapping_ = nullptr;
        mappingSize_ = 0;
        data_ = nullptr;
        size_ = 0;
    }
}

}  // namespace haldimere::runtime
