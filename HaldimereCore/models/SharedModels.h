// The models folder both programs share and which releases in it are complete. What is found
// there is checked with the model-folder fingerprint, whose header comes with this one.
#pragma once

#include "HaldimereCore/models/ModelFingerprint.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace haldimere {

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

} // namespace haldimere
