// A small release made up for the tests: a few files of known content with their fingerprints,
// served by a LocalHttpServer at the addresses the catalog gives them, and a scratch models
// folder to install into.
#pragma once

#include "HaldimereCore/models/ModelCatalog.h"
#include "LocalHttpServer.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace haldimere::downloader::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct FakeRelease {
    // Builds the release from `files` (name -> content, kept in the order of `order`) and
    // fingerprints it in a staging folder.
    FakeRelease(const std::vector<std::pair<std::string, std::string>>& files,
                std::string id = "tiny-release");
    // Four files: two JSON files, a 300 KiB weights file and a chat template.
    FakeRelease();

    // Serves every file at its catalog address on `server`.
    void serveOn(LocalHttpServer& server) const;

    // The path on the server of one of the files.
    std::string serverPath(const std::string& file) const;

    ListedModel model;
    std::vector<std::pair<std::string, std::string>> files;
};

// Reads a whole file, or the empty text when it is not there.
std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& content);

// Sets an environment variable for the life of the object and restores it after.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::string name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

} // namespace haldimere::downloader::testing
