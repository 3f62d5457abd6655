// The model catalog: strict JSON reading and writing of releases and their files, the
// identifier rule and the download address of a release file.
#include "HaldimereCore/models/ModelCatalog.h"

#include <cmath>
#include <limits>

namespace haldimere {
namespace {

using nlohmann::json;

// A key that is present but set to null counts as missing, so "bytes": null fails here with the
// same message as an absent key.
const json& requiredValue(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        throw CatalogError(std::string("The catalog misses the key \"") + key + "\".");
    }
    return *found;
}

// Null is treated as absent, so an explicit null leaves the optional field unset instead of
// failing the type check in the as* readers.
const json* optionalValue(const json& object, const char* key) {
    const auto found = object.find(key);
    return (found == object.end() || found->is_null()) ? nullptr : &*found;
}

// Shared by the type checks and the range checks in asInteger, so an out-of-range number gets the
// same wrong-type message as a string would.
[[noreturn]] void mistyped(const char* key) {
    throw CatalogError(std::string("The catalog's key \"") + key +
                       "\" has a value of the wrong type.");
}

std::string asString(const json& value, const char* key) {
    if (!value.is_string()) mistyped(key);
    return value.get<std::string>();
}

// Whole numbers only; a number written with a fraction part of zero is still whole.
template <typename Integer> Integer asInteger(const json& value, const char* key) {
    // The library stores non-negative integers as unsigned, so a value such as 2^63 lands in this
    // branch and only needs the upper bound.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max()))
                mistyped(key);
            return static_cast<Integer>(number);
        }
        // For a signed value, both bounds matter: tier = 3000000000 exceeds int's maximum and is
        // refused instead of wrapping.
        const auto number = value.get<std::int64_t>();
        if (number < std::numeric_limits<Integer>::min() ||
            number > std::numeric_limits<Integer>::max()) {
            mistyped(key);
        }
        return static_cast<Integer>(number);
    }
    // The upper bound is -min (2^63 for int64, 2147483648 for int) and is exclusive, because max
    // is not exactly a double and would round up to 2^63. So 5.0 gives 5, 5.5 is refused, and
    // 9.3e18 is refused.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::trunc(number) != number ||
            number < static_cast<double>(std::numeric_limits<Integer>::min()) ||
            number >= -static_cast<double>(std::numeric_limits<Integer>::min())) {
            mistyped(key);
        }
        return static_cast<Integer>(number);
    }
    // Any other kind of value, such as a string, a bool, an array or an object, is refused.
    mistyped(key);
}

bool asBool(const json& value, const char* key) {
    if (!value.is_boolean()) mistyped(key);
    return value.get<bool>();
}

void requireObject(const json& value) {
    if (!value.is_object()) throw CatalogError("A catalog entry is not a JSON object.");
}

// Characters a web address may hold after the hub's base, beyond letters and digits.
bool isAddressCharacter(unsigned char c) {
    // Letters and digits are always accepted. The list adds the unreserved marks, the
    // sub-delimiters and ':', '@', '/', '?'. '%' and '#' are left out because the caller checks
    // them with their own rules.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/?";
    return allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `rest` is a valid path, optional query and optional fragment of an address.
bool isValidAddressTail(std::string_view rest) {
    // The tail is read in one pass. A '%' needs two hex digits after it: "a%2" fails, while "%20"
    // passes and i skips past them. Only one '#' may appear, and after it the same characters are
    // allowed. Spaces and bytes outside ASCII fail.
    bool inFragment = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const auto c = static_cast<unsigned char>(rest[i]);
        if (c == '%') {
            if (i + 2 >= rest.size() || !isHex(rest[i + 1]) || !isHex(rest[i + 2])) return false;
            i += 2;
        } else if (c == '#') {
            if (inFragment) return false;
            inFragment = true;
        } else if (!isAddressCharacter(c)) {
            return false;
        }
    }
    return true;
}

} // namespace

ListedModel::ListedModel(std::string name, std::string license, std::string folderSha256,
                         std::int64_t bytes)
    : name(std::move(name)), license(std::move(license)), folderSha256(std::move(folderSha256)),
      bytes(bytes) {}

// Without an explicit "id", a release is known by its folder hash, so two such entries with the
// same hash share one id.
std::string ListedModel::id() const {
    return _id ? *_id : folderSha256;
}

// Both repo and revision are needed. The whole tail "repo/resolve/revision/path" is checked, so a
// space or '%' without two hex digits anywhere in repo, revision or path gives no address. hubBase
// is prepended as it stands.
std::optional<std::string> ListedModel::url(const ModelFile& file) const {
    if (!repo || !revision) return std::nullopt;
    const std::string tail = *repo + "/resolve/" + *revision + "/" + file.path;
    if (!isValidAddressTail(tail)) return std::nullopt;
    return std::string(ModelCatalog::hubBase) + tail;
}

void to_json(nlohmann::json& json, const ModelFile& file) {
    json = nlohmann::json{{"path", file.path}, {"sha256", file.sha256}, {"bytes", file.bytes}};
}

// The entry is built in a local copy and moved in only at the end, so a throw leaves `file` as it
// was.
void from_json(const nlohmann::json& json, ModelFile& file) {
    requireObject(json);
    ModelFile read;
    read.path = asString(requiredValue(json, "path"), "path");
    read.sha256 = asString(requiredValue(json, "sha256"), "sha256");
    read.bytes = asInteger<std::int64_t>(requiredValue(json, "bytes"), "bytes");
    file = std::move(read);
}

// Optional fields are written only when set. The key names, "id", "default", "for" and "best_for",
// are the same ones from_json reads, so a written model reads back equal.
void to_json(nlohmann::json& json, const ListedModel& model) {
    json = nlohmann::json{{"name", model.name},
                          {"license", model.license},
                          {"folderSha256", model.folderSha256},
                          {"bytes", model.bytes}};
    if (model._id) json["id"] = *model._id;
    if (model.maker) json["maker"] = *model.maker;
    if (model.tier) json["tier"] = *model.tier;
    if (model.repo) json["repo"] = *model.repo;
    if (model.revision) json["revision"] = *model.revision;
    if (model.files) json["files"] = *model.files;
    if (model.isDefault) json["default"] = *model.isDefault;
    if (model.blurb) json["for"] = *model.blurb;
    if (model.bestFor) json["best_for"] = *model.bestFor;
}

// Only the named keys are looked up, so unknown keys are ignored. The four constructor arguments
// are the required keys.
void from_json(const nlohmann::json& json, ListedModel& model) {
    requireObject(json);
    ListedModel read(asString(requiredValue(json, "name"), "name"),
                     asString(requiredValue(json, "license"), "license"),
                     asString(requiredValue(json, "folderSha256"), "folderSha256"),
                     asInteger<std::int64_t>(requiredValue(json, "bytes"), "bytes"));
    if (const auto* value = optionalValue(json, "id")) read._id = asString(*value, "id");
    if (const auto* value = optionalValue(json, "maker")) read.maker = asString(*value, "maker");
    if (const auto* value = optionalValue(json, "tier")) read.tier = asInteger<int>(*value, "tier");
    if (const auto* value = optionalValue(json, "repo")) read.repo = asString(*value, "repo");
    if (const auto* value = optionalValue(json, "revision"))
        read.revision = asString(*value, "revision");
    if (const auto* value = optionalValue(json, "files")) {
        // Each element goes through the ModelFile from_json, so a non-object element or a bad
        // field throws CatalogError.
        if (!value->is_array()) mistyped("files");
        std::vector<ModelFile> files;
        for (const auto& element : *value)
            files.push_back(element.get<ModelFile>());
        read.files = std::move(files);
    }
    if (const auto* value = optionalValue(json, "default"))
        read.isDefault = asBool(*value, "default");
    if (const auto* value = optionalValue(json, "for")) read.blurb = asString(*value, "for");
    if (const auto* value = optionalValue(json, "best_for"))
        read.bestFor = asInteger<int>(*value, "best_for");
    model = std::move(read);
}

namespace ModelCatalog {

// A JSON syntax error from the library becomes a CatalogError. The first bad entry throws, so no
// partial list is ever returned.
std::vector<ListedModel> load(std::string_view bytes) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& error) {
        throw CatalogError(std::string("The catalog is not valid JSON: ") + error.what());
    }
    if (!document.is_array()) throw CatalogError("The catalog is not a JSON array.");
    std::vector<ListedModel> models;
    models.reserve(document.size());
    for (const auto& element : document)
        models.push_back(element.get<ListedModel>());
    return models;
}

} // namespace ModelCatalog
} // namespace haldimere
