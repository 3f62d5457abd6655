// The models folder both programs share, which releases in it are complete, and the model-folder
// fingerprint: one SHA-256 over a manifest of the folder's model files and their own SHA-256s.
#pragma once

#include "HaldimereCore/models/ModelCatalog.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

namespace SharedModels {

// The application-group identifier both programs share.
inline constexpr std::string_view group = "K4TQ8WRZ3N.com.glimmerstead.haldimere";

// $XDG_DATA_HOME/haldimere-group/Models (XDG_DATA_HOME defaulting to ~/.local/share), worked
// out anew on every call; absent when no home folder can be found. Nothing creates it here.
std::optional<std::filesystem::path> root();

// The root with `id` appended; absent when the root is.
std::optional<std::filesystem::path> folder(std::string_view id);

// The sorted identifiers of the complete releases (folders holding ".complete") in the root.
// Never fails: any problem gives the empty list.
std::vector<std::string> installed();
// The same for a given models folder.
std::vector<std::string> installed(const std::filesystem::path& root);

} // namespace SharedModels

namespace ModelCatalog {

// Fingerprints `folder` and matches it against `against` (first equal folderSha256 wins).
// `progress` receives fractions between 0 and 1, once per block read. Throws
// std::filesystem::filesystem_error when the folder cannot be listed or a file cannot be
// examined, opened or read; no partial result.
ModelCheck check(const std::filesystem::path& folder, const std::vector<ListedModel>& against,
                 const std::function<void(double)>& progress);

// SHA-256 of one file, streamed in blocks of 8 MiB; `progress` receives the bytes read so far
// after each non-empty block. Throws std::filesystem::filesystem_error on open or read failure.
std::string fileSHA256(const std::filesystem::path& file,
                       const std::function<void(std::int64_t)>& progress);

} // namespace ModelCatalog
} // namespace haldimere
