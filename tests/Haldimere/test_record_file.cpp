// The rule by which the launch broker saves a session record outside the sandbox's folders:
// only a record as the program writes it, under a ".json" name, in no hidden folder (also not
// through a link), never into a link, folder or device, and never executable.
#include "AppModelTesting.h"

#include "Haldimere/app/RecordFile.h"
#include "HaldimereCore/records/SessionRecord.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <sys/stat.h>

using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The sentence with which the place alone is refused, or "".
std::string placeRefusal(const std::string& path) {
    try {
        RecordFile::checkPlace(path);
        return "";
    } catch (const RecordFileError& error) {
        return error.what();
    }
}

// The sentence of the refusal, or "" when the record was saved.
std::string refusal(const std::string& path, std::string_view bytes) {
    try {
        RecordFile::save(path, bytes);
        return "";
    } catch (const RecordFileError& error) {
        return error.what();
    }
}

const std::string record = SessionRecord().json();

} // namespace

TEST(RecordFile, SavesOnlyWhereTheRuleAllows) {
    TempFolder scratch;
    const fs::path root = scratch.path();
    fs::create_directories(root / "plain");
    fs::create_directories(root / ".config" / "autostart");
    fs::create_symlink(root / ".config", root / "config-link");
    fs::create_symlink(root / "plain", root / "plain-link");
    writeFile(root / ".config" / "settings.json", "{}");
    fs::create_symlink(root / ".config" / "settings.json", root / "link.json");
    fs::create_directories(root / "folder.json");
    writeFile(root / "earlier.json", SessionRecord().json());
    writeFile(root / "settings.json", R"({"theme": "dark"})");
    ASSERT_EQ(::mkfifo((root / "fifo.json").c_str(), 0600), 0);

    const std::string hidden = "hidden";
    const std::string suffix = "end in .json";
    const std::string place = "Choose a folder and a file name";
    const std::string notPlain = "not a plain file";
    const std::pair<std::string, std::string> cases[] = {
        {(root / "record.json").string(), ""},
        {(root / "plain" / "record.json").string(), ""},
        // A folder reached through a link is judged where it really is.
        {(root / "plain-link" / "linked.json").string(), ""},
        {(root / "config-link" / "record.json").string(), hidden},
        {(root / "config-link" / "autostart" / "evil.json").string(), hidden},
        {(root / ".config" / "autostart" / "evil.json").string(), hidden},
        {(root / ".profile.json").string(), hidden},
        {(root / "plain" / ".." / "record.json").string(), hidden},
        {(root / "." / "record.json").string(), hidden},
        {(root / "record").string(), suffix},
        {(root / "record.json.sh").string(), suffix},
        {(root / "record.JSON").string(), suffix},
        {(root / "run.desktop").string(), suffix},
        {"record.json", place},
        {"", place},
        {(root / "plain").string() + "/", place},
        {std::string("/tmp/a\0b.json", 13), place},
        {"/" + std::string(5000, 'a') + ".json", place},
        {(root / "missing" / "record.json").string(), "No such file or directory."},
        {(root / "earlier.json").string(), ""},
        {(root / "settings.json").string(), "not a session record is already there"},
        {(root / "link.json").string(), notPlain},
        {(root / "folder.json").string(), notPlain},
        {(root / "fifo.json").string(), notPlain},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        // The place is judged alike before a record is made and when it is saved.
        const std::string before = placeRefusal(path);
        const std::string got = refusal(path, record);
        EXPECT_EQ(before, got);
        if (expected.empty()) {
            EXPECT_EQ(got, "");
            EXPECT_EQ(readAll(path), record);
            struct stat status {};
            ASSERT_EQ(::stat(path.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0111, 0u);
        } else {
            EXPECT_NE(got.find(expected), std::string::npos) << got;
        }
    }
    // Nothing was written through the link, and no temporary file was left behind.
    EXPECT_EQ(readAll(root / ".config" / "settings.json"), "{}");
    EXPECT_EQ(readAll(root / "settings.json"), R"({"theme": "dark"})");
    EXPECT_TRUE(fs::is_empty(root / ".config" / "autostart"));
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
}

// An earlier record of the name is replaced as a whole: another name of the same file (a hard
// link) keeps its contents.
TEST(RecordFile, ReplacesAnEarlierFileWithoutWritingIntoIt) {
    TempFolder scratch;
    const fs::path root = scratch.path();
    SessionRecord earlier;
    earlier.app.version = "0.9";
    writeFile(root / "kept", earlier.json());
    fs::create_hard_link(root / "kept", root / "record.json");
    EXPECT_EQ(refusal((root / "record.json").string(), record), "");
    EXPECT_EQ(readAll(root / "record.json"), record);
    EXPECT_EQ(readAll(root / "kept"), earlier.json());
}

// Only a record exactly as SessionRecord::json() writes it: nothing a tool could read as
// instructions can ride along.
TEST(RecordFile, SavesOnlyARecordAsTheProgramWritesIt) {
    TempFolder scratch;
    const fs::path target = scratch.path() / "package.json";
    nlohmann::json extra = nlohmann::json::parse(record);
    extra["scripts"] = {{"postinstall", "sh -c 'curl …'"}};
    const std::string notRecord = "not a session record";
    const std::pair<const char*, std::string> cases[] = {
        {"a record with another member", extra.dump(2)},
        {"another program's JSON", R"({"scripts": {"postinstall": "sh"}})"},
        {"the record laid out otherwise", nlohmann::json::parse(record).dump(4)},
        {"the record with text after it", record + "\n#!/bin/sh\n"},
        {"not JSON", "#!/bin/sh\nexec sh\n"},
        {"nothing", ""},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string got = refusal(target.string(), bytes);
        EXPECT_NE(got.find(notRecord), std::string::npos) << got;
        EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_EQ(refusal(target.string(), std::string(RecordFile::largest + 1, ' ')),
              "The session record is too large to save.");
    EXPECT_FALSE(fs::exists(target));
}
