// The model layer's errors: a catalog file that breaks the strict reading rules, and a model
// folder item that is not a regular file. (Otherwise fingerprinting a folder fails with the
// file system's own error.)
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace haldimere {

// Thrown when bytes are not a catalog by the strict reading rules.
class CatalogError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A file of a model folder that is a link, a pipe or another special file. It is a file-system
// error (callers that handle those handle it too) whose what() is the sentence the user sees.
class ModelFileRefused : public std::filesystem::filesystem_error {
  public:
    ModelFileRefused(std::string sentence, const std::filesystem::path& path);
    // The refusal of `path`, named by its last component.
    static ModelFileRefused notRegular(const std::filesystem::path& path);
    const char* what() const noexcept override { return sentence_.c_str(); }

  private:
    std::string sentence_;
};

} // namespace haldimere
