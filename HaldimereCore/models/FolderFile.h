// A file inside a model folder, opened the one safe way: without following a link, without
// blocking on a named pipe, and only when it is a regular file. Model folders come from
// outside (a download, a folder the user picked), so a link out of the folder or a FIFO wearing
// a model file's name must be refused rather than read.
#pragma once

#include "HaldimereCore/models/CatalogError.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace haldimere {

class FolderFile {
  public:
    // Opens `name` inside the open folder `folder` for reading. Throws ModelFileRefused when it
    // is a link, a pipe or anything but a regular file, and std::filesystem::filesystem_error
    // (naming `shown`) when it cannot be opened at all.
    static FolderFile open(int folder, const std::string& name, const std::filesystem::path& shown);
    // The same for a path: its last component is not followed when it is a link.
    static FolderFile open(const std::filesystem::path& path);
    // Takes over an open descriptor (checked to be a regular file).
    static FolderFile adopt(int descriptor, const std::filesystem::path& shown);

    FolderFile(FolderFile&& other) noexcept;
    FolderFile& operator=(FolderFile&&) = delete;
    FolderFile(const FolderFile&) = delete;
    FolderFile& operator=(const FolderFile&) = delete;
    ~FolderFile();

    int descriptor() const { return descriptor_; }
    std::int64_t size() const;
    const std::filesystem::path& path() const { return path_; }

    // Reads from `offset` until `buffer` is full or the file ends; fewer bytes only at the end.
    // Throws filesystem_error on failure.
    std::size_t readAt(char* buffer, std::size_t capacity, std::int64_t offset) const;

  private:
    FolderFile(int descriptor, std::filesystem::path path)
        : descriptor_(descriptor), path_(std::move(path)) {}

    int descriptor_;
    std::filesystem::path path_;
};

} // namespace haldimere
