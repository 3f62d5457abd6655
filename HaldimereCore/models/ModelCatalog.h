// The model catalog: the language-model releases the programs know, read strictly from the
// Models.json that ships with each program, and the download address of each release file.
#pragma once

#include "HaldimereCore/models/CatalogError.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace haldimere {

// One file of a release.
struct ModelFile {
    std::string path;   // relative to the model folder; also the end of its download address
    std::string sha256; // 64 lowercase hexadecimal digits
    std::int64_t bytes = 0;

    bool operator==(const ModelFile&) const = default;
};

// One catalog entry (a release). JSON keys are the field names except "id" for _id,
// "default" for isDefault, "for" for blurb and "best_for" for bestFor.
struct ListedModel {
    std::string name;
    std::string license;
    std::string folderSha256;
    std::int64_t bytes = 0;
    std::optional<std::string> _id;
    std::optional<std::string> maker;
    std::optional<int> tier; // memory in GB the release needs
    std::optional<std::string> repo;
    std::optional<std::string> revision;
    std::optional<std::vector<ModelFile>> files; // in download order
    std::optional<bool> isDefault;
    std::optional<std::string> blurb;
    std::optional<int> bestFor; // memory size in GB for which this is the release to take

    ListedModel() = default;
    ListedModel(std::string name, std::string license, std::string folderSha256,
                std::int64_t bytes);

    // The explicit identifier when present (even when empty), else folderSha256.
    std::string id() const;

    // The hub address of one of this release's files; absent without repo or revision, or when
    // the joined text is not a valid address. Only builds the text; nothing is fetched here.
    std::optional<std::string> url(const ModelFile& file) const;

    bool operator==(const ListedModel&) const = default;
};

// JSON forms; absent optional fields are left out when writing. Reading throws CatalogError.
void to_json(nlohmann::json& json, const ModelFile& file);
void from_json(const nlohmann::json& json, ModelFile& file);
void to_json(nlohmann::json& json, const ListedModel& model);
void from_json(const nlohmann::json& json, ListedModel& model);

namespace ModelCatalog {

// The model hub's base address; every download address starts with it.
inline constexpr std::string_view hubBase = "https://huggingface.co/";

// The entries of a catalog file in file order. A missing or mistyped required key anywhere
// rejects the whole file with CatalogError; unknown keys are ignored.
std::vector<ListedModel> load(std::string_view bytes);

} // namespace ModelCatalog
} // namespace haldimere
