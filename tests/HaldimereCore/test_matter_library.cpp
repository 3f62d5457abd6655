// The matter library: its folder layout, listing newest first, creating, opening, renaming and
// deleting matters with their log entries, and identifiers that cannot leave the library.
#include "HaldimereCore/store/MatterLibrary.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace haldimere {
namespace {

using Value = SQLiteDB::Value;
using storetest::LetterCountEmbedder;
using storetest::makeDocument;
using storetest::ScratchFolder;

// Returns the message of a thrown error as a std::string, so that EXPECT_EQ compares text and not
// two character pointers.
std::string describe(const std::exception& error) {
    return error.what();
}

// Whether `text` has the shape of `pattern`, where "h" stands for a lowercase hexadecimal digit
// and any other character for itself.
bool hasShape(const std::string& text, const std::string& pattern) {
    // A length mismatch fails at once, and it also keeps every later index into `pattern` in
    // range.
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only '0'-'9' and 'a'-'f' count as hexadecimal, so an identifier with an uppercase digit
        // such as 'A' fails the shape check.
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        // For example, "4f" passes against "4h", because '4' matches itself and 'f' is a hex
        // digit, but "5f" fails on its first character.
        if (pattern[i] == 'h' ? !hex : c != pattern[i]) return false;
    }
    return true;
}

// Each test gets a fresh scratch folder with a library opened at its "root" subfolder.
class MatterLibraryTest : public ::testing::Test {
  protected:
    ScratchFolder scratch;
    // This must stay declared after `scratch`: members are built in declaration order, and openAt
    // needs the scratch folder to exist already.
    MatterLibrary library = MatterLibrary::openAt(scratch / "root");

    // Keeps the order in which matters() returns the matters, so tests can check the sorting as
    // well as the contents.
    std::vector<std::string> listedNames() const {
        std::vector<std::string> names;
        for (const MatterInfo& matter : library.matters())
            names.push_back(matter.name);
        return names;
    }

    // Writes the creation time straight into the matter's meta table, as text, so a test can set
    // the listing order without waiting between creates.
    void setCreated(MatterStore& store, const std::string& seconds) {
        store.db().run("UPDATE meta SET value=? WHERE key='created'", {Value::text(seconds)});
    }
};

TEST_F(MatterLibraryTest, NewRootGetsMattersFolderAndAnEmptyLog) {
    EXPECT_TRUE(std::filesystem::is_directory(scratch / "root" / "Matters"));
    EXPECT_TRUE(std::filesystem::exists(scratch / "root" / "library.sqlite"));
    EXPECT_TRUE(library.log().empty());
    EXPECT_TRUE(library.matters().empty());
    EXPECT_EQ(library.root(), scratch / "root");
}

// Only "Real" may be listed. The decoys are a hidden folder, a folder with no database, a plain
// file, and a folder whose database file is 4096 'g' bytes that SQLite cannot read.
TEST_F(MatterLibraryTest, ListingLeavesOutWhatIsNotAReadableMatter) {
    MatterStore real = library.create("Real");
    const std::filesystem::path matters = scratch / "root" / "Matters";
    std::filesystem::create_directories(matters / ".hidden");
    std::ofstream(matters / ".hidden" / "matter.sqlite") << "";
    std::filesystem::create_directories(matters / "no-database");
    std::ofstream(matters / "stray-file") << "x";
    std::filesystem::create_directories(matters / "garbage");
    std::ofstream(matters / "garbage" / "matter.sqlite") << std::string(4096, 'g');
    EXPECT_EQ(listedNames(), std::vector<std::string>{"Real"});
}

// This is a plain test, not the fixture, because it deletes the Matters folder after the library
// has been opened.
TEST(MatterLibraryListing, MissingMattersFolderListsNothing) {
    ScratchFolder scratch;
    MatterLibrary library = MatterLibrary::openAt(scratch / "root");
    std::filesystem::remove_all(scratch / "root" / "Matters");
    EXPECT_TRUE(library.matters().empty());
}

TEST_F(MatterLibraryTest, ListsNewestFirst) {
    MatterStore older = library.create("Older");
    MatterStore newer = library.create("Newer");
    // The stored times set the order, not the order of creation. The fractional "200.5" also
    // checks that fractions survive the round trip into `created`.
    setCreated(older, "100");
    setCreated(newer, "200.5");
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"Newer", "Older"}));
    const MatterInfo first = library.matters().front();
    EXPECT_EQ(first.id, newer.id());
    EXPECT_EQ(first.created, dateFromSeconds(200.5));
}

// Two matters with the same name must still get different identifiers, so names need not be
// unique.
TEST_F(MatterLibraryTest, CreateMakesARandomIdentifierAndLogsInBothLogs) {
    MatterStore first = library.create("Same name");
    MatterStore second = library.create("Same name");
    // A random (version 4, RFC 4122 variant) UUID in lower case.
    EXPECT_TRUE(hasShape(first.id(), "hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh")) << first.id();
    // Index 19 is the first digit of the fourth group. For the RFC 4122 variant that digit is 8,
    // 9, a or b.
    EXPECT_NE(std::string("89ab").find(first.id()[19]), std::string::npos) << first.id();
    EXPECT_NE(first.id(), second.id());
    EXPECT_EQ(first.directory(), scratch / "root" / "Matters" / first.id());
    EXPECT_EQ(first.name(), "Same name");

    const std::vector<LogEntry> matterLog = first.log();
    // The matter's own log starts with a single "created" entry. Its data names the embedder as
    // "none" because the fixture opened the library without one.
    ASSERT_EQ(matterLog.size(), 1u);
    EXPECT_EQ(matterLog[0].seq, 1);
    EXPECT_EQ(matterLog[0].kind, "created");
    EXPECT_EQ(matterLog[0].data, R"({"embedder":"none"})");
    const std::vector<Row> meta = first.db().rows("SELECT value FROM meta WHERE key='embedder'");
    EXPECT_EQ(meta.front().text("value"), "none");

    const std::vector<LogEntry> libraryLog = library.log();
    // There is one library entry for each create, and firstBreak reports no broken link between
    // the entries.
    ASSERT_EQ(libraryLog.size(), 2u);
    EXPECT_EQ(libraryLog[0].kind, "matter_created");
    EXPECT_EQ(libraryLog[0].data, R"({"matter":")" + first.id() + R"("})");
    EXPECT_EQ(AuditLog::firstBreak(libraryLog), std::nullopt);
}

TEST_F(MatterLibraryTest, StoredCreationTimeReadsBackExactly) {
    MatterStore store = library.create("Timed");
    const std::string stored =
        store.db().rows("SELECT value FROM meta WHERE key='created'").front().text("value");
    // Plain decimal digits that read back as the creation time, which comes before the first
    // log entry's time.
    EXPECT_EQ(stored.find_first_not_of("0123456789."), std::string::npos) << stored;
    // With only digits and at most one point allowed, a value such as "1765634400.25" is accepted,
    // while an exponent, a sign or a second point would fail.
    EXPECT_LE(std::count(stored.begin(), stored.end(), '.'), 1) << stored;
    const double seconds = secondsSince1970(store.info().created);
    // Exact double equality: the decimal text must parse back to the very same seconds that info()
    // reports.
    EXPECT_EQ(std::stod(stored), seconds);
    EXPECT_LE(seconds, store.log().front().t);
    // Any time after 1.6e9 seconds rules out a zero or otherwise unset clock.
    EXPECT_GT(seconds, 1.6e9);
}

TEST(MatterLibraryEmbedder, MattersRecordTheEmbedderAndStoreVectors) {
    ScratchFolder scratch;
    MatterLibrary library =
        MatterLibrary::openAt(scratch / "root", std::make_shared<LetterCountEmbedder>());
    MatterStore store = library.create("With vectors");
    EXPECT_EQ(store.log().front().data, R"({"embedder":"letter-count-r1"})");
    store.add(makeDocument("a.txt", {{1, "abc"}}));
    // The store is reopened through the library, so the vector on the added chunk comes from the
    // embedder the library was opened with.
    MatterStore reopened = library.open(store.id());
    const std::vector<Row> rows = reopened.db().rows("SELECT embedding FROM chunks");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find("embedding")->asBlob(), nullptr);
}

// Each of these identifiers either names no existing folder or climbs out of Matters, or back into
// it, through "." and "..". Every one must be treated as unknown.
TEST_F(MatterLibraryTest, UnknownOrEscapingIdentifiersNameNoMatter) {
    MatterStore store = library.create("Kept");
    const std::string ids[] = {
        "00000000-0000-4000-8000-000000000000", "", ".", "..", "../..", store.id() + "/..",
        "../root/Matters/" + store.id()};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        try {
            library.open(id);
            ADD_FAILURE() << "opened";
        } catch (const StoreError& error) {
            EXPECT_EQ(describe(error), "That matter no longer exists.");
        }
        EXPECT_THROW(library.rename(id, "x"), StoreError);
    }
    // Delete is tried only with identifiers that would reach the Matters folder itself or the
    // library root. Afterwards the library database, the "Kept" matter and the single library log
    // entry must all still be there.
    for (const std::string& id : {std::string(".."), std::string("../.."), std::string("")}) {
        EXPECT_THROW(library.deleteMatter(id), StoreError) << id;
    }
    EXPECT_TRUE(std::filesystem::exists(scratch / "root" / "library.sqlite"));
    EXPECT_EQ(listedNames(), std::vector<std::string>{"Kept"});
    EXPECT_EQ(library.log().size(), 1u);
}

TEST_F(MatterLibraryTest, RenameChangesTheNameAndLogsEmptyData) {
    MatterStore store = library.create("Before");
    // The name is stored as text, so a slash in it names no path.
    library.rename(store.id(), "After / now");
    MatterStore reopened = library.open(store.id());
    EXPECT_EQ(reopened.info().name, "After / now");
    EXPECT_EQ(reopened.log().back().kind, "renamed");
    EXPECT_EQ(reopened.log().back().data, "{}");
    EXPECT_EQ(AuditLog::firstBreak(reopened.log()), std::nullopt);

    // With the name row removed, the second rename still adds a log entry (three in all: created
    // and two renamed). The name still reads as the "Untitled" fallback, so rename did not put the
    // row back.
    reopened.db().exec("DELETE FROM meta WHERE key='name'");
    library.rename(store.id(), "Ignored");
    EXPECT_EQ(library.open(store.id()).name(), "Untitled");
    EXPECT_EQ(library.open(store.id()).log().size(), 3u);
}

// A change and its log entry are written together or not at all: when the entry cannot be
// written, neither the renamed name nor a stray entry stays.
TEST_F(MatterLibraryTest, ChangeAndItsLogEntryStayTogether) {
    MatterStore store = library.create("Before");
    // The trigger aborts every insert into this matter's log table, so any write that must log
    // something fails at its log entry.
    store.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON log BEGIN "
                    "SELECT RAISE(ABORT, 'disk full'); END");
    const std::size_t entries = store.log().size();
    struct Case {
        const char* what;
        std::function<void()> write;
    };
    const std::vector<Case> cases = {
        {"rename", [&] { library.rename(store.id(), "After"); }},
        {"record",
         [&] {
             store.record("asked", {{"question", "Why?"}});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(c.write(), StoreError);
        // The name is read back from the matter's database after the failed rename, so a change
        // kept without its entry would show up here.
        EXPECT_EQ(store.name(), "Before");
        EXPECT_EQ(store.log().size(), entries);
    }
}

TEST_F(MatterLibraryTest, DeleteRemovesTheFolderAndLogsTheDocumentCount) {
    std::string id;
    {
        MatterStore store = library.create("Three documents");
        id = store.id();
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            store.add(makeDocument(name, {{1, name}}));
        }
    }
    library.deleteMatter(id);
    EXPECT_FALSE(std::filesystem::exists(scratch / "root" / "Matters" / id));
    EXPECT_THROW(library.open(id), StoreError);
    const LogEntry deleted = library.log().back();
    EXPECT_EQ(deleted.kind, "matter_deleted");
    // The keys appear in alphabetical order, "documents" before "matter", and the count covers all
    // three added files.
    EXPECT_EQ(deleted.data, R"({"documents":3,"matter":")" + id + R"("})");

    // A second delete finds no folder: the file system's error, and nothing logged.
    EXPECT_THROW(library.deleteMatter(id), std::filesystem::filesystem_error);
    EXPECT_EQ(library.log().back(), deleted);
    EXPECT_EQ(AuditLog::firstBreak(library.log()), std::nullopt);
}

TEST_F(MatterLibraryTest, DeleteOfAnUnreadableMatterCountsNoDocuments) {
    const std::filesystem::path folder = scratch / "root" / "Matters" / "broken";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "matter.sqlite") << std::string(4096, 'g');
    // "broken" is not shaped like a generated identifier, yet delete accepts it as a folder name
    // under Matters. The count is 0 because the database cannot be read.
    library.deleteMatter("broken");
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(library.log().back().data, R"({"documents":0,"matter":"broken"})");
}

} // namespace
} // namespace haldimere
