// Tests of the model catalog: strict reading, identifiers, download addresses and JSON writing.
#include "HaldimereCore/models/ModelCatalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using haldimere::CatalogError;
using haldimere::ListedModel;
using haldimere::ModelFile;
namespace ModelCatalog = haldimere::ModelCatalog;

namespace {

// These are the four keys an entry must carry. The cases below differ from this minimal valid
// entry only in what they add.
const std::string minimal = R"("name": "M", "license": "L", "folderSha256": "abc", "bytes": 10)";

// Wraps minimal in braces and appends extra after a comma when it is given. For example,
// entry(R"("tier": 8)") ends in ..., "bytes": 10, "tier": 8}.
std::string entry(const std::string& extra = "") {
    return "{" + minimal + (extra.empty() ? "" : ", " + extra) + "}";
}

} // namespace

// Reads the catalog shipped in the source tree, so a malformed resources file fails here and not
// in the running program. Binary mode passes the bytes to load unchanged.
TEST(ModelCatalog, ShippedCatalogReadsStrictly) {
    std::ifstream in(std::filesystem::path(HALDIMERE_SOURCE_DIR) / "resources" / "Models.json",
                     std::ios::binary);
    // The istreambuf_iterator pair reads the whole stream. A file that could not be opened gives
    // an empty string, and the test then fails either in load or at the empty check below.
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    const auto models = ModelCatalog::load(bytes);
    ASSERT_FALSE(models.empty());
    int defaults = 0;
    for (const auto& model : models) {
        EXPECT_FALSE(model.id().empty()) << model.name;
        // A SHA-256 digest written in hex is 64 characters.
        EXPECT_EQ(model.folderSha256.size(), 64u) << model.name;
        // Every shipped model must list its files, because the address and byte-total checks below
        // walk them.
        ASSERT_TRUE(model.files.has_value()) << model.name;
        std::int64_t total = 0;
        for (const auto& file : *model.files) {
            total += file.bytes;
            EXPECT_EQ(file.sha256.size(), 64u) << file.path;
            // The comparison below dereferences repo and revision, and url only has a value when
            // both are set. The ASSERT stops the test before an empty optional could be read.
            const auto url = model.url(file);
            ASSERT_TRUE(url.has_value()) << file.path;
            EXPECT_EQ(*url, "https://huggingface.co/" + *model.repo + "/resolve/" +
                                *model.revision + "/" + file.path);
        }
        // The model's declared size must equal the sum of its files, e.g. files of 3 and 7 bytes
        // need "bytes": 10.
        EXPECT_EQ(total, model.bytes) << model.name;
        if (model.isDefault.value_or(false)) ++defaults;
    }
    // Exactly one shipped model is the default. A model without the key counts as not default
    // through value_or(false).
    EXPECT_EQ(defaults, 1);
}

// The first entry sets every optional key and adds unknown keys ("extra") that must be dropped.
// The second sets optional keys to null, which must read exactly as if they were absent.
TEST(ModelCatalog, ReadsOptionalKeysAndIgnoresUnknownOnes) {
    const auto models = ModelCatalog::load(
        "[" + entry(R"("id": "x", "maker": "Mk", "tier": 16, "repo": "o/n", "revision": "r1",
                    "files": [{"path": "a.json", "sha256": "00", "bytes": 3}], "default": true,
                    "for": "Blurb", "best_for": 32, "extra": [1, 2])") +
        "," + entry(R"("default": null, "tier": null, "files": null, "id": null)") + "]");
    ASSERT_EQ(models.size(), 2u);
    // The expected model is built field by field, so the comparison needs ListedModel's equality
    // to cover every optional member.
    ListedModel full("M", "L", "abc", 10);
    full._id = "x";
    full.maker = "Mk";
    full.tier = 16;
    full.repo = "o/n";
    full.revision = "r1";
    full.files = std::vector<ModelFile>{{"a.json", "00", 3}};
    full.isDefault = true;
    full.blurb = "Blurb";
    full.bestFor = 32;
    EXPECT_EQ(models[0], full);
    // A null id, tier, default and files leave the same object as the four required keys alone.
    EXPECT_EQ(models[1], ListedModel("M", "L", "abc", 10));
    // An empty array is a valid catalog with no models, not an error.
    EXPECT_TRUE(ModelCatalog::load("[]").empty());
}

// Every case must throw CatalogError itself. A partial list, a normal return or any other
// exception type fails the case. "bytes past 64 bits" is one more than the largest signed 64-bit
// value.
TEST(ModelCatalog, AnyUnreadableEntryRejectsTheWholeFile) {
    struct Case {
        const char* what;
        std::string json;
    } cases[] = {
        {"missing bytes", R"([{"name": "M", "license": "L", "folderSha256": "abc"}])"},
        {"null name", R"([{"name": null, "license": "L", "folderSha256": "abc", "bytes": 1}])"},
        {"bytes as a string",
         R"([{"name": "M", "license": "L", "folderSha256": "abc", "bytes": "10"}])"},
        {"bytes with a fraction",
         R"([{"name": "M", "license": "L", "folderSha256": "abc", "bytes": 1.5}])"},
        {"bytes past 64 bits",
         R"([{"name": "M", "license": "L", "folderSha256": "abc", "bytes": 9223372036854775808}])"},
        {"tier as a string", "[" + entry(R"("tier": "8")") + "]"},
        {"default as a number", "[" + entry(R"("default": 1)") + "]"},
        {"id as a number", "[" + entry(R"("id": 7)") + "]"},
        {"files not a list", "[" + entry(R"("files": {})") + "]"},
        {"a file without sha256", "[" + entry(R"("files": [{"path": "a", "bytes": 1}])") + "]"},
        {"one bad entry among good ones", "[" + entry() + R"(, {"name": "M"}])"},
        {"an entry that is not an object", "[" + entry() + ", 3]"},
        {"not a list", entry()},
        {"not JSON", "[{"},
    };
    // c.what names the failing case in the test output.
    for (const auto& c : cases) {
        EXPECT_THROW(ModelCatalog::load(c.json), CatalogError) << c.what;
    }
}

// The id falls back to folderSha256 ("f00d") only while _id is unset. Once _id is set, even to an
// empty string, it wins, and the empty id does not fall back.
TEST(ModelCatalog, IdentifierIsExplicitWhenPresentEvenWhenEmpty) {
    ListedModel model("M", "L", "f00d", 1);
    EXPECT_EQ(model.id(), "f00d");
    model._id = "";
    EXPECT_EQ(model.id(), "");
    model._id = "named";
    EXPECT_EQ(model.id(), "named");
}

// url joins the host, repo, "resolve", revision and path with no escaping of its own. It gives
// nullopt when repo or revision is missing, or when the joined text is not a valid address (a
// space, a bad percent escape, non-ASCII bytes).
TEST(ModelCatalog, DownloadAddressNeedsRepoAndRevision) {
    struct Case {
        const char* what;
        std::optional<std::string> repo;
        std::optional<std::string> revision;
        std::string path;
        std::optional<std::string> url;
    } cases[] = {
        {"both present", "org/model", "abc123", "config.json",
         "https://huggingface.co/org/model/resolve/abc123/config.json"},
        {"no revision", "org/model", std::nullopt, "config.json", std::nullopt},
        {"no repo", std::nullopt, "main", "config.json", std::nullopt},
        {"parts inserted unescaped", "org/model", "main", "sub/file%20a.json",
         "https://huggingface.co/org/model/resolve/main/sub/file%20a.json"},
        {"a space is not a valid address", "org/model", "main", "my file.json", std::nullopt},
        {"a bad percent escape", "org/model", "main", "a%zz.json", std::nullopt},
        {"non-ASCII text", "org/mod\xC3\xA9l", "main", "a.json", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh model for each case keeps one case's repo or revision from carrying into the
        // next.
        ListedModel model("M", "L", "f", 1);
        model.repo = c.repo;
        model.revision = c.revision;
        // Only the file's path enters the address; its sha256 and size play no part.
        EXPECT_EQ(model.url(ModelFile{c.path, "00", 1}), c.url) << c.what;
    }
}

// Unset optional members (id, maker, tier, repo, revision, default, best_for) must be left out
// entirely, not written as null. The blurb is written under the key "for".
TEST(ModelCatalog, WritingLeavesAbsentFieldsOutAndReadsBack) {
    ListedModel model("M", "L", "abc", 10);
    model.blurb = "Fast";
    model.files = std::vector<ModelFile>{{"a.json", "00", 3}};
    // Converts through the to_json overload that nlohmann finds for ListedModel.
    const nlohmann::json json = model;
    EXPECT_EQ(json, nlohmann::json::parse(
                        R"({"name": "M", "license": "L", "folderSha256": "abc", "bytes": 10,
                                            "for": "Fast", "files": [{"path": "a.json", "sha256": "00", "bytes": 3}]})"));
    // Reading the written JSON back must give an equal model, so writing and loading agree on
    // every key name.
    EXPECT_EQ(ModelCatalog::load(nlohmann::json::array({json}).dump()),
              std::vector<ListedModel>{model});
}
