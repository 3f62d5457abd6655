// A file opened for reading without blocking, so that a named pipe wearing a document's or a
// model file's name cannot hold the caller forever; the descriptor is closed with the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>

namespace haldimere {

// Reads until `buffer` is full or the file ends, retrying interrupted reads: from `offset` when it
// is not negative (the descriptor's position stays), else from the descriptor's position. Returns
// the bytes read; throws filesystem_error naming `path` on failure.
std::size_t readFully(int descriptor, char* buffer, std::size_t capacity, std::int64_t offset,
                      const std::filesystem::path& path);

class ReadOnlyFile {
  public:
    // Whether a symbolic link as the path's last component is followed or refused.
    enum class Links { follow, refuse };

    // Throws std::filesystem::filesystem_error with the system's error when it cannot be opened
    // (a refused link included).
    static ReadOnlyFile open(const std::filesystem::path& path, Links links = Links::follow);

    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    // Whether it is a regular file (not a folder, pipe or device); its size when it is.
    bool isRegularFile() const;
    std::size_t size() const;
    // Tells the system the file will be read once from start to end.
    void adviseSequential() const;
    // Reads until `buffer` is full or the file ends, retrying interrupted reads; returns the
    // bytes read, fewer than `capacity` only at the end. Throws filesystem_error on failure.
    std::size_t read(char* buffer, std::size_t capacity);
    // The open descriptor, for a library that reads the file by itself; this object keeps it.
    int descriptor() const { return descriptor_; }

  private:
    ReadOnlyFile(int descriptor, std::filesystem::path path)
        : descriptor_(descriptor), path_(std::move(path)) {}

    int descriptor_;
    std::filesystem::path path_;
};

} // namespace haldimere
