// The model-folder fingerprint: one SHA-256 over a manifest of the folder's model files and
// their own SHA-256s, matched against the catalog's releases.
#pragma once

#include "HaldimereCore/models/FolderFile.h"
#include "HaldimereCore/models/FolderHandle.h"
#include "HaldimereCore/models/ModelCatalog.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace haldimere {

// The outcome of fingerprinting one model folder.
struct ModelCheck {
    std::string folderName;            // last path component of the folder
    std::string folderSha256;          // 64 lowercase hexadecimal digits
    std::int64_t bytes = 0;            // sum of the fingerprinted files' sizes
    std::optional<ListedModel> listed; // first catalog entry with this fingerprint

    bool operator==(const ModelCheck&) const = default;
};

namespace ModelCatalog {

// Fingerprints `folder` and matches it against `against` (first equal folderSha256 wins).
// `progress` receives fractions between 0 and 1, once per block read. Throws
// std::filesystem::filesystem_error when the folder cannot be listed or a file cannot be
// examined, opened or read, and ModelFileRefused when a model file's name is worn by a link,
// a pipe or another special file (links are never followed); no partial result.
ModelCheck check(const std::filesystem::path& folder, const std::vector<ListedModel>& against,
                 const std::function<void(double)>& progress);

// The same for a folder already open; `shown` is its path for names and messages. What is
// fingerprinted is that folder, whatever is later put at its path.
ModelCheck check(const FolderHandle& folder, const std::filesystem::path& shown,
                 const std::vector<ListedModel>& against,
                 const std::function<void(double)>& progress);

// SHA-256 of one file, streamed in blocks of 8 MiB; `progress` receives the bytes read so far
// after each non-empty block. The file must be a regular file and is not followed when it is a
// link (ModelFileRefused). Throws std::filesystem::filesystem_error on open or read failure.
std::string fileSHA256(const std::filesystem::path& file,
                       const std::function<void(std::int64_t)>& progress);
// The same for a file already open, read from its first byte whatever its position.
std::string fileSHA256(const FolderFile& file, const std::function<void(std::int64_t)>& progress);

} // namespace ModelCatalog
} // namespace haldimere
