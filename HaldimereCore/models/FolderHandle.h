// A model folder held open, so that every item in it is reached through the same folder
// (openat, fstatat) even when something else is later put at its path.
#pragma once

#include "HaldimereCore/models/CatalogError.h"

#include <filesystem>

namespace haldimere {

// An open folder descriptor, closed with the object.
class FolderHandle {
  public:
    // Opens `path` as a folder; with `Links::refuse` a link in its last component is refused
    // (ModelFileRefused). Throws filesystem_error when it cannot be opened.
    enum class Links { follow, refuse };
    static FolderHandle open(const std::filesystem::path& path, Links links);

    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&&) = delete;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle();

    int descriptor() const { return descriptor_; }

  private:
    explicit FolderHandle(int descriptor) : descriptor_(descriptor) {}
    int descriptor_;
};

} // namespace haldimere
