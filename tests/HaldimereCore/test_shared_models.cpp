// Tests of the shared models folder (where it is, which releases are complete) and of the
// model-folder fingerprint with its file rule, order, progress and catalog match.
#include "HaldimereCore/models/ModelFingerprint.h"
#include "HaldimereCore/models/SharedModels.h"

#include "HaldimereCore/documents/Ingest.h"
#include "ScratchFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using haldimere::ListedModel;
using haldimere::testing::ScratchFolder;
namespace ModelCatalog = haldimere::ModelCatalog;
namespace SharedModels = haldimere::SharedModels;
namespace fs = std::filesystem;

namespace {

const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// This is the expected digest of a file whose content is "abc", which is what config.json and
// vocab.txt hold below.
const std::string abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Sets (or, with nullptr, unsets) an environment variable for the life of the object.
class EnvironmentOverride {
  public:
    // The old value is read before the variable is changed so that the destructor can restore it.
    // A variable that was unset beforehand is unset again afterwards, rather than being left
    // empty.
    EnvironmentOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // An empty old_ means the variable did not exist before, so it is removed again. Nested
    // overrides of one name unwind correctly because block scope destroys them in reverse order of
    // creation.
    ~EnvironmentOverride() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

// root() is XDG_DATA_HOME joined with "haldimere-group/Models", and folder(name) adds one more
// component to it.
TEST(SharedModels, RootFollowsTheDataHome) {
    {
        // The inner block ends this override before the HOME fallback cases run, so that they
        // start from the outer environment.
        EnvironmentOverride data("XDG_DATA_HOME", "/data/home");
        EXPECT_EQ(SharedModels::root(), fs::path("/data/home/haldimere-group/Models"));
        EXPECT_EQ(SharedModels::folder("qwen"), fs::path("/data/home/haldimere-group/Models/qwen"));
    }
    EnvironmentOverride home("HOME", "/home/someone");
    // An unset, empty or relative XDG_DATA_HOME is ignored, and each of them falls back to
    // HOME/.local/share. The cast gives the braced list a single element type, because nullptr
    // alone has a different type.
    for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/path"}) {
        EnvironmentOverride data("XDG_DATA_HOME", ignored);
        EXPECT_EQ(SharedModels::root(),
                  fs::path("/home/someone/.local/share/haldimere-group/Models"));
    }
    EXPECT_EQ(SharedModels::group, "K4TQ8WRZ3N.com.glimmerstead.haldimere");
}

TEST(SharedModels, InstalledListsCompleteFoldersInCodePointOrder) {
    ScratchFolder scratch;
    EnvironmentOverride data("XDG_DATA_HOME", scratch.path().c_str());
    // With no root folder on disk, installed() returns an empty list instead of throwing.
    EXPECT_TRUE(SharedModels::installed().empty()) << "no root folder yet";

    // root() is dereferenced, which relies on it holding a value once XDG_DATA_HOME is an absolute
    // path.
    const fs::path root = *SharedModels::root();
    // The names test byte order. '.' sorts before digits, digits before upper case, upper case
    // before lower case, and the UTF-8 lead byte of "é" sorts last. A locale-aware or case-folding
    // sort would place several of these differently.
    for (const char* name :
         {"b-model", "a-model", "Zeta", "\xC3\xA9t\xC3\xA9", ".hidden", "9-digits"}) {
        scratch.write(root / name / ".complete", "");
    }
    scratch.write(root / "partial" / "config.json", "{}");        // no marker: an install under way
    scratch.write(root / "plain-file", "");                       // a file, not a folder
    fs::create_directories(root / "marker-folder" / ".complete"); // only existence counts
    // partial (no marker) and plain-file (not a folder) are left out. marker-folder is listed
    // because its .complete entry exists, even though it is a directory.
    EXPECT_EQ(SharedModels::installed(),
              (std::vector<std::string>{".hidden", "9-digits", "Zeta", "a-model", "b-model",
                                        "marker-folder", "\xC3\xA9t\xC3\xA9"}));
}

TEST(ModelFingerprint, ManifestCoversTopLevelModelFilesInOrder) {
    ScratchFolder scratch;
    const fs::path folder = scratch.path() / "my-model";
    scratch.write(folder / "config.json", "abc");
    scratch.write(folder / "Model.safetensors", "");
    // None of these enters the manifest.
    scratch.write(folder / ".hidden.json", "x");
    scratch.write(folder / "README", "x");
    scratch.write(folder / "UPPER.JSON", "x");
    scratch.write(folder / "weights.bin", "x");
    scratch.write(folder / "sub" / "nested.json", "x");
    // A directory whose name has a model-file extension is skipped like any other non-file.
    fs::create_directories(folder / "folder.json");

    // Upper-case initials sort first; an empty file is hashed but reports no progress.
    const std::string manifest =
        "Model.safetensors " + emptyDigest + "\nconfig.json " + abcDigest + "\n";
    // The fingerprint is the SHA-256 of the manifest text, in which each entry is written as "name
    // digest" followed by a newline.
    const std::string fingerprint = haldimere::Ingest::sha256(manifest);
    // The "feed" fingerprint never matches, so "Other" is only there to be passed over.
    ListedModel other("Other", "L", "feed", 1);
    ListedModel first("First", "L", fingerprint, 3);
    ListedModel second("Second", "L", fingerprint, 3);

    std::vector<double> progress;
    const auto check = ModelCatalog::check(folder, {other, first, second},
                                           [&](double f) { progress.push_back(f); });
    EXPECT_EQ(check.folderName, "my-model");
    EXPECT_EQ(check.folderSha256, fingerprint);
    EXPECT_EQ(check.bytes, 3);
    // Two entries match the fingerprint, and check returns the earlier one in list order.
    EXPECT_EQ(check.listed, first);
    // Progress is reported after bytes are read. The empty file adds no call, so the only call is
    // 3/3 = 1.0 after config.json.
    EXPECT_EQ(progress, std::vector<double>{1.0});

    // A null callback is accepted, and the fingerprint does not depend on whether a match is
    // found.
    const auto unlisted = ModelCatalog::check(folder, {other}, nullptr);
    EXPECT_EQ(unlisted.listed, std::nullopt);
    EXPECT_EQ(unlisted.folderSha256, fingerprint);
}

TEST(ModelFingerprint, FolderWithoutModelFilesHashesTheEmptyManifest) {
    ScratchFolder scratch;
    scratch.write("only-others/.config.json", "x");
    scratch.write("only-others/notes", "x");
    fs::create_directories(scratch.path() / "only-others" / "sub");
    fs::create_directories(scratch.path() / "empty");
    for (const char* name : {"only-others", "empty"}) {
        int calls = 0;
        const auto check = ModelCatalog::check(scratch.path() / name, {}, [&](double) { ++calls; });
        EXPECT_EQ(check.folderSha256, emptyDigest) << name;
        EXPECT_EQ(check.bytes, 0) << name;
        // When a folder has zero bytes in total, no progress fraction is reported at all.
        EXPECT_EQ(calls, 0) << name;
    }
}

TEST(ModelFingerprint, FilesStreamInBlocksOfEightMebibytes) {
    ScratchFolder scratch;
    // The block is 8 << 20 = 8,388,608 bytes, so big holds 8,388,613 bytes: one full block and a
    // 5-byte tail.
    const std::size_t block = std::size_t{8} << 20;
    std::string big(block + 5, '\0');
    // The bytes vary along the whole file, so a dropped or repeated block would change the digest.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 % 251);
    const fs::path folder = scratch.path() / "m";
    scratch.write(folder / "a.safetensors", big);
    scratch.write(folder / "b.txt", "abc");

    std::vector<std::int64_t> reads;
    EXPECT_EQ(ModelCatalog::fileSHA256(folder / "a.safetensors",
                                       [&](std::int64_t r) { reads.push_back(r); }),
              haldimere::Ingest::sha256(big));
    // The callback receives the cumulative byte count after each block, not the size of that
    // block.
    EXPECT_EQ(reads, (std::vector<std::int64_t>{static_cast<std::int64_t>(block),
                                                static_cast<std::int64_t>(block + 5)}));

    std::vector<double> progress;
    const auto check = ModelCatalog::check(folder, {}, [&](double f) { progress.push_back(f); });
    const double total = static_cast<double>(big.size() + 3);
    // The fractions are cumulative over the folder total of 8,388,616 bytes. a.safetensors sorts
    // first and gives two calls, then b.txt's 3 bytes reach 1.0.
    EXPECT_EQ(progress, (std::vector<double>{block / total, (block + 5) / total, 1.0}));
    EXPECT_EQ(check.bytes, static_cast<std::int64_t>(big.size() + 3));
}

TEST(ModelFingerprint, FileSystemFailuresAreThrown) {
    ScratchFolder scratch;
    EXPECT_THROW(ModelCatalog::check(scratch.path() / "missing", {}, nullptr),
                 fs::filesystem_error);
    EXPECT_THROW(ModelCatalog::fileSHA256(scratch.path() / "missing.json", nullptr),
                 fs::filesystem_error);
    // Passing a directory to fileSHA256 fails with filesystem_error, just as a missing path does.
    EXPECT_THROW(ModelCatalog::fileSHA256(scratch.path(), nullptr), fs::filesystem_error);
}

TEST(ModelFingerprint, LinksAndPipesUnderModelFileNamesAreRefusedNotFollowed) {
    ScratchFolder scratch;
    // The right content, but outside the folder: following the link would fingerprint it.
    scratch.write("outside/config.json", "abc");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"config.json",
         [&](const fs::path& at) {
             fs::create_symlink(scratch.path() / "outside" / "config.json", at);
         }},
        {"tokenizer.json",
         [&](const fs::path& at) { fs::create_directory_symlink(scratch.path() / "outside", at); }},
        {"broken.json", [&](const fs::path& at) { fs::create_symlink("nowhere", at); }},
        // A pipe would hold a plain open() until a writer came.
        {"model.safetensors",
         [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets its own folder so that one case's special entry cannot affect another.
        const fs::path folder = scratch.path() / (std::string("model-") + test.name);
        // vocab.txt is an ordinary model file, so any refusal comes from the entry made by the
        // case.
        scratch.write(folder / "vocab.txt", "abc");
        test.make(folder / test.name);
        try {
            // check refuses with ModelFileRefused, naming the entry. The fileSHA256 call after the
            // try block throws filesystem_error for the same entry instead.
            ModelCatalog::check(folder, {}, nullptr);
            ADD_FAILURE() << "fingerprinted";
        } catch (const haldimere::ModelFileRefused& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string(test.name) +
                          " in the model's folder is a link or a special file, not a regular "
                          "file, so the folder can't be used.");
        }
        EXPECT_THROW(ModelCatalog::fileSHA256(folder / test.name, nullptr), fs::filesystem_error);
    }
}
