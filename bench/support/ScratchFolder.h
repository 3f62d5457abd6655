// A temporary folder for one benchmark run, removed with everything in it when the run ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace haldimere::bench {

class ScratchFolder {
  public:
    // A new folder "haldimere-bench-<name>-XXXXXX" in the system's temporary folder; nothing
    // when it cannot be made.
    static std::unique_ptr<ScratchFolder> create(const std::string& name) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("haldimere-bench-" + name + "-XXXXXX"))
                .string();
        if (!::mkdtemp(pattern.data())) return nullptr;
        return std::unique_ptr<ScratchFolder>(new ScratchFolder(pattern));
    }

    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

} // namespace haldimere::bench
