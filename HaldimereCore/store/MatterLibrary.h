// The set of matters under one root folder: creating, listing, opening, renaming and deleting
// them, with the library's own activity log of matters created and deleted.
//
// Layout under the root: "library.sqlite" (the library's log) and "Matters/<id>/matter.sqlite".
#pragma once

#include "HaldimereCore/store/AuditLog.h"
#include "HaldimereCore/store/Embedder.h"
#include "HaldimereCore/store/MatterStore.h"
#include "HaldimereCore/store/SQLite.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace haldimere {

class MatterLibrary {
  public:
    // Creates the "Matters" folder when missing and opens "library.sqlite" with its log.
    static MatterLibrary openAt(std::filesystem::path root,
                                std::shared_ptr<const Embedder> embedder = nullptr);

    MatterLibrary(MatterLibrary&&) noexcept = default;
    MatterLibrary& operator=(MatterLibrary&&) noexcept = default;
    MatterLibrary(const MatterLibrary&) = delete;
    MatterLibrary& operator=(const MatterLibrary&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // Newest first. Never fails: matters that cannot be read are left out.
    std::vector<MatterInfo> matters() const;
    // A new store on the matter; StoreError::noSuchMatter when its database is gone.
    MatterStore open(const std::string& id) const;
    // Makes a matter with a new random identifier and logs its creation in both logs.
    MatterStore create(const std::string& name);
    void rename(const std::string& id, const std::string& newName) const;
    // Removes the matter's folder, then logs the deletion with its document count.
    void deleteMatter(const std::string& id);

    std::vector<LogEntry> log() const;

    // For the core library's own use.
    SQLiteDB& db() { return db_; }
    const std::shared_ptr<const Embedder>& embedder() const { return embedder_; }

    // A random (version 4) UUID in lower case, 36 characters.
    static std::string newIdentifier();

  private:
    MatterLibrary(std::filesystem::path root, std::shared_ptr<const Embedder> embedder,
                  SQLiteDB db);
    std::filesystem::path folder(const std::string& id) const;

    std::filesystem::path root_;
    std::shared_ptr<const Embedder> embedder_;
    SQLiteDB db_;
};

} // namespace haldimere
