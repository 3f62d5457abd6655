// A read-only memory mapping of one file: model weights are read in place (4-bit words once, into
// their repacked form), never copied whole.
#pragma once

#include <cstddef>
#include <filesystem>

namespace haldimere::runtime {

class MappedFile {
  public:
    // Maps the whole file read-only. Throws LoadError naming the file when it cannot be
    // opened or mapped. An empty file maps to size 0 with a null data pointer.
    static MappedFile open(const std::filesystem::path& path);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    const std::byte* data() const { return data_; }
    size_t size() const { return size_; }
    // Lets the whole pages inside [begin, begin + bytes) leave this process's memory, once their
    // contents live elsewhere (a repacked copy); touched again, they are read from the file.
    void releasePages(const std::byte* begin, size_t bytes) const;

  private:
    MappedFile(const std::byte* data, size_t size) : data_(data), size_(size) {}
    void release();

    const std::byte* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace haldimere::runtime
