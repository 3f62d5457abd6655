// A model file's bytes in memory, read once into an anonymous mapping whose placement the caller
// chooses: the kernels read weights at full speed only when their rows start on cache lines, and
// a file's own offsets rarely do. The pages count once (as a mapped file's would), and the file
// can change or go away after loading.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

namespace haldimere::runtime {

// Runs body(i) for i in [0, count), in any order and possibly at once; the loaders pass the
// kernels' pool, so that reading spreads over it. Empty: one after another.
using ParallelFor = std::function<void(size_t count, const std::function<void(size_t)>& body)>;

class MappedFile {
public:
    // Reads the whole file, its chunks through parallelFor. The byte at alignedOffset lands on a
    // 64-byte boundary. Throws LoadError naming the file when it cannot be opened or read. An
    // empty file gives size 0 and a null data pointer.
    static MappedFile open(const std::filesystem::path& path, size_t alignedOffset = 0,
                           const ParallelFor& parallelFor = {});

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    const std::byte* data() const { return data_; }
    // The same bytes, writable: they are this object's private copy, which a loader may
    // rearrange once for the kernels.
    std::byte* writableData() const { return data_; }
    size_t size() const { return size_; }

private:
    MappedFile(void* mapping, size_t mappingSize, std::byte* data, size_t size)
        : mapping_(mapping), mappingSize_(mappingSize), data_(data), size_(size) {}
    void release();

    void* mapping_ = nullptr;
    size_t mappingSize_ = 0;
    std::byte* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace haldimere::runtime
