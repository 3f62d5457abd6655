// The matter store: its schema, matter facts with their fallbacks, adding documents with pages,
// chunks, vectors and log entries all or nothing, removing them, and reading page text.
#include "HaldimereCore/store/MatterStore.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace haldimere {
namespace {

using Kind = IngestedDocument::Kind;
using Value = SQLiteDB::Value;
using storetest::count;
using storetest::LetterCountEmbedder;
using storetest::makeDocument;
using storetest::proseOfLength;
using storetest::ScratchFolder;
using storetest::Traces;
using storetest::traces;

// Each test opens a store for a matter "m1" in a fresh folder with no embedder, which creates the
// folder's database.
class MatterStoreTest : public ::testing::Test {
  protected:
    ScratchFolder scratch;
    MatterStore store = MatterStore::open("m1", scratch / "m1", nullptr);

    // Sorting by type and name and keeping each object's full SQL text means that any change to
    // any definition alters the list.
    std::vector<std::string> schemaObjects() const {
        std::vector<std::string> names;
        for (const Row& row :
             store.db().rows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
            names.push_back(row.text("type") + " " + row.text("name") + " " + row.text("sql"));
        }
        return names;
    }
};

// Reopening an existing folder must leave the schema exactly as it was, with nothing added,
// dropped or redefined.
TEST_F(MatterStoreTest, NewFolderGetsTheSchemaAndReopeningChangesNothing) {
    EXPECT_TRUE(std::filesystem::exists(scratch / "m1" / "matter.sqlite"));
    std::set<std::string> own;
    for (const Row& row : store.db().rows("SELECT name FROM sqlite_master")) {
        const std::string name = row.text("name");
        // FTS5 keeps shadow tables of its own; SQLite adds indexes for the keys.
        if (!name.starts_with("chunks_fts_") && !name.starts_with("sqlite_")) own.insert(name);
    }
    EXPECT_EQ(own, (std::set<std::string>{"meta", "documents", "pages", "chunks", "chunks_fts",
                                          "chunks_ai", "chunks_ad", "log"}));
    const std::vector<std::string> before = schemaObjects();
    MatterStore again = MatterStore::open("m1", scratch / "m1", nullptr);
    EXPECT_EQ(schemaObjects(), before);
}

// The tables as SQLite reports them: each column's name, declared type, NOT NULL and place in
// the primary key, the foreign keys with their delete action, and the unique columns.
TEST_F(MatterStoreTest, TablesColumnsAndConstraintsAsSQLiteReportsThem) {
    struct Column {
        std::string name, type;
        bool notNull = false;
        std::int64_t primaryKey = 0;
        bool operator==(const Column&) const = default;
    };
    struct Table {
        std::string name;
        std::vector<Column> columns;
        std::vector<std::string> foreignKeys; // "column -> table(column) ON DELETE action"
        std::vector<std::string> uniqueColumns;
    };
    const std::vector<Table> tables = {
        {"meta", {{"key", "TEXT", false, 1}, {"value", "TEXT", true, 0}}, {}, {"key"}},
        {"documents",
         {{"id", "INTEGER", false, 1},
          {"name", "TEXT", true, 0},
          {"sha256", "TEXT", true, 0},
          {"kind", "TEXT", true, 0},
          {"pages", "INTEGER", true, 0},
          {"added", "REAL", true, 0}},
         {},
         {"sha256"}},
        {"pages",
         {{"doc_id", "INTEGER", true, 1}, {"page", "INTEGER", true, 2}, {"text", "TEXT", true, 0}},
         {"doc_id -> documents(id) ON DELETE CASCADE"},
         {"doc_id,page"}},
        {"chunks",
         {{"id", "INTEGER", false, 1},
          {"doc_id", "INTEGER", true, 0},
          {"page", "INTEGER", true, 0},
          {"char_start", "INTEGER", true, 0},
          {"char_end", "INTEGER", true, 0},
          {"text", "TEXT", true, 0},
          {"embedding", "BLOB", false, 0}},
         {"doc_id -> documents(id) ON DELETE CASCADE"},
         {}},
        {"log",
         {{"seq", "INTEGER", false, 1},
          {"t", "REAL", true, 0},
          {"kind", "TEXT", true, 0},
          {"data", "TEXT", true, 0},
          {"prev_hash", "TEXT", true, 0},
          {"hash", "TEXT", true, 0}},
         {},
         {}},
    };
    for (const Table& table : tables) {
        SCOPED_TRACE(table.name);
        const Value name = Value::text(table.name);
        std::vector<Column> columns;
        // "notnull" is quoted because NOTNULL is an SQL keyword, and it is aliased to nn so that
        // Row can look it up by a plain name.
        for (const Row& row : store.db().rows(
                 "SELECT name, type, \"notnull\" AS nn, pk FROM pragma_table_info(?) ORDER BY cid",
                 {name}))
            columns.push_back(
                {row.text("name"), row.text("type"), row.integer("nn") == 1, row.integer("pk")});
        EXPECT_EQ(columns, table.columns);

        std::vector<std::string> foreignKeys;
        // "from", "table" and "to" are SQL keywords, so they are quoted and aliased the same way.
        for (const Row& row :
             store.db().rows("SELECT \"from\" AS f, \"table\" AS t, \"to\" AS c, on_delete "
                             "FROM pragma_foreign_key_list(?) ORDER BY id, seq",
                             {name}))
            foreignKeys.push_back(row.text("f") + " -> " + row.text("t") + "(" + row.text("c") +
                                  ") ON DELETE " + row.text("on_delete"));
        EXPECT_EQ(foreignKeys, table.foreignKeys);

        // An INTEGER PRIMARY KEY is the row id and has no index of its own.
        std::vector<std::string> uniqueColumns;
        // Each unique index becomes its columns in index order, joined by commas. The pages table,
        // for example, gives "doc_id,page".
        for (const Row& index : store.db().rows(
                 "SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1 ORDER BY name",
                 {name})) {
            std::string joined;
            for (const Row& column :
                 store.db().rows("SELECT name FROM pragma_index_info(?) ORDER BY seqno",
                                 {Value::text(index.text("name"))}))
                joined += (joined.empty() ? "" : ",") + column.text("name");
            uniqueColumns.push_back(joined);
        }
        EXPECT_EQ(uniqueColumns, table.uniqueColumns);
    }
    // The full-text index reads its text from the chunks table.
    const std::vector<Row> fts =
        store.db().rows("SELECT sql FROM sqlite_master WHERE name = 'chunks_fts'");
    ASSERT_EQ(fts.size(), 1u);
    EXPECT_NE(fts.front().text("sql").find("fts5"), std::string::npos);
    EXPECT_NE(fts.front().text("sql").find("content='chunks'"), std::string::npos);
}

// A missing name row gives "Untitled", while a blob value gives an empty string, so those two
// cases stay distinct.
TEST_F(MatterStoreTest, NameFallsBackToUntitledAndEmpty) {
    EXPECT_EQ(store.name(), "Untitled");
    store.db().run("INSERT INTO meta VALUES('name', ?)", {Value::blob({1, 2})});
    EXPECT_EQ(store.name(), "");
    store.db().run("UPDATE meta SET value=? WHERE key='name'", {Value::text("Acme v. Roe")});
    EXPECT_EQ(store.name(), "Acme v. Roe");
    EXPECT_EQ(store.info().name, "Acme v. Roe");
    EXPECT_EQ(store.info().id, "m1");
}

// Only a complete decimal number is accepted, with an optional sign and exponent. Leading spaces,
// trailing text, an empty string or a decimal comma read as time 0.
TEST_F(MatterStoreTest, CreationTimeMustBeAWholeDecimalNumber) {
    const struct {
        const char* stored;
        double seconds;
    } cases[] = {
        {"1765634400.25", 1765634400.25},
        {"1e3", 1000},
        {"-2", -2},
        {" 12", 0},
        {"12abc", 0},
        {"", 0},
        {"12,5", 0},
        {"abc", 0},
    };
    EXPECT_EQ(store.info().created, dateFromSeconds(0)); // no row at all
    for (const auto& c : cases) {
        // The meta key is the primary key, so the old row is deleted first; a second insert with
        // the same key would conflict.
        store.db().exec("DELETE FROM meta WHERE key='created'");
        store.db().run("INSERT INTO meta VALUES('created', ?)", {Value::text(c.stored)});
        EXPECT_EQ(store.info().created, dateFromSeconds(c.seconds)) << '"' << c.stored << '"';
    }
}

TEST_F(MatterStoreTest, AddingStoresPagesChunksAndOneLogEntry) {
    const IngestedDocument document =
        makeDocument("lease/2024.pdf",
                     {{1, proseOfLength(2500, "tenant")}, {2, "Rent is due monthly."}}, Kind::pdf);
    const MatterStore::AddResult result = store.add(document);
    const std::int64_t chunks = count(store.db(), "SELECT count(*) AS n FROM chunks");
    // The 2500-character first page must split into several chunks, and together with page two's
    // chunk that makes at least four. The add result reports the same count as the table holds.
    EXPECT_GE(chunks, 4);
    EXPECT_EQ(result, MatterStore::AddResult::added(chunks));

    const std::vector<DocumentInfo> documents = store.documents();
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].name, "lease/2024.pdf");
    EXPECT_EQ(documents[0].sha256, document.sha256);
    EXPECT_EQ(documents[0].kind, Kind::pdf);
    EXPECT_EQ(documents[0].pages, 2);
    EXPECT_EQ(store.pageText(documents[0].id, 2), "Rent is due monthly.");
    EXPECT_EQ(
        count(store.db(), "SELECT count(*) AS n FROM chunks_fts WHERE chunks_fts MATCH 'rent'"), 1);
    // No embedder means every chunk's embedding column stays NULL.
    EXPECT_EQ(count(store.db(), "SELECT count(*) AS n FROM chunks WHERE embedding IS NOT NULL"), 0);

    const std::vector<LogEntry> log = store.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, "doc_added");
    // The log data lists its keys in alphabetical order, and pagesWithoutText is empty because
    // both pages have text.
    EXPECT_EQ(log[0].data, R"({"chunks":)" + std::to_string(chunks) +
                               R"(,"name":"lease/2024.pdf","pages":2,"pagesWithoutText":[],)"
                               R"("sha256":")" +
                               document.sha256 + R"("})");
    EXPECT_EQ(AuditLog::firstBreak(log), std::nullopt);
}

TEST_F(MatterStoreTest, TextAfterANulCharacterIsStoredAndFound) {
    // The explicit length of 15 keeps the NUL after the 14 characters of "Opening words."; without
    // it the string would stop at the NUL.
    const std::string page = std::string("Opening words.\0", 15) + " The deposit is refundable.";
    store.add(makeDocument("odd.txt", {{1, page}}));
    const std::int64_t id = store.documents().at(0).id;
    // Both the page text and the full-text search must keep the words that come after the NUL.
    EXPECT_EQ(store.pageText(id, 1), page);
    EXPECT_EQ(
        count(store.db(), "SELECT count(*) AS n FROM chunks_fts WHERE chunks_fts MATCH 'deposit'"),
        1);
}

// Rows are written in batches; a document larger than one batch keeps every row, in order,
// with its full-text entry.
TEST_F(MatterStoreTest, LongDocumentKeepsEveryPageAndChunkInOrder) {
    // 700 one-line pages go in. The checks cover both ends and two pairs of neighbouring pages in
    // between, so rows must be kept in order all the way through.
    constexpr int pageCount = 700;
    std::vector<PageText> pages;
    for (int page = 1; page <= pageCount; ++page) {
        pages.push_back({page, "Clause w" + std::to_string(page) + " of the deed."});
    }
    store.add(makeDocument("deed.txt", pages));
    const std::int64_t documentID = store.documents().at(0).id;
    for (int page : {1, 166, 167, 333, 334, 700}) {
        EXPECT_EQ(store.pageText(documentID, page), pages[std::size_t(page - 1)].text) << page;
    }
    const std::vector<Row> chunks = store.db().rows("SELECT page, text FROM chunks ORDER BY id");
    // Each short page makes exactly one chunk, so chunks in id order must match the pages in page
    // order.
    ASSERT_EQ(chunks.size(), std::size_t(pageCount));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        ASSERT_EQ(chunks[i].integer("page"), std::int64_t(i + 1));
        ASSERT_EQ(chunks[i].text("text"), pages[i].text);
    }
    // The full-text index matches whole tokens, so "w1" must find page 1 only and not "w167" or
    // "w700".
    for (const char* word : {"w1", "w167", "w700"}) {
        EXPECT_EQ(count(store.db(), std::string("SELECT count(*) AS n FROM chunks_fts WHERE "
                                                "chunks_fts MATCH '") +
                                        word + "'"),
                  1)
            << word;
    }
    // FTS5's integrity-check command fails if the index disagrees with the chunks table it reads
    // from.
    store.db().exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')");
}

TEST_F(MatterStoreTest, SameFileTwiceIsRefusedBeforeAnythingIsWritten) {
    const IngestedDocument document = makeDocument("a.txt", {{1, "Alpha beta."}});
    EXPECT_EQ(store.add(document), MatterStore::AddResult::added(1));
    IngestedDocument renamed = document;
    renamed.name = "copy of a.txt"; // same bytes, other name: still the same document
    // A document is recognised by its sha256, not its name, and the refused add leaves no log
    // entry.
    EXPECT_EQ(store.add(renamed), MatterStore::AddResult::alreadyHere());
    EXPECT_EQ(store.documents().size(), 1u);
    EXPECT_EQ(store.log().size(), 1u);
}

// The stored page count is the highest page with text: 5 for text on pages 1, 2 and 5, and 4 when
// pages 5 and 6 of six are empty. The logged "pages" is the number of pages that do have text: 3
// in the first case, 4 in the second.
TEST_F(MatterStoreTest, PageCountAndLoggedPagesFollowThePagesWithText) {
    const struct {
        const char* label;
        std::vector<PageText> pages;
        std::vector<int> withoutText;
        std::int64_t storedPages;
        std::string loggedPages;
    } cases[] = {
        {"no pages", {}, {}, 0, R"("pages":0,"pagesWithoutText":[])"},
        {"text on 1, 2 and 5",
         {{1, "one"}, {2, "two"}, {5, "five"}},
         {3, 4},
         5,
         R"("pages":3,"pagesWithoutText":[3,4])"},
        {"last two of six empty",
         {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}},
         {5, 6},
         4,
         R"("pages":4,"pagesWithoutText":[5,6])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const IngestedDocument document = makeDocument(c.label, c.pages, Kind::pdf, c.withoutText);
        const auto result = store.add(document);
        // Each short page gives one chunk, so the chunk count equals the number of pages with
        // text.
        EXPECT_EQ(result, MatterStore::AddResult::added(static_cast<std::int64_t>(c.pages.size())));
        const std::vector<DocumentInfo> documents = store.documents();
        EXPECT_EQ(documents.back().pages, c.storedPages);
        EXPECT_NE(store.log().back().data.find(c.loggedPages), std::string::npos)
            << store.log().back().data;
        for (const int page : c.withoutText) {
            // Pages without text get no page row, so their text reads as nullopt.
            EXPECT_EQ(store.pageText(documents.back().id, page), std::nullopt) << page;
        }
    }
}

TEST_F(MatterStoreTest, ChunkVectorsFollowTheEmbedder) {
    auto embedder = std::make_shared<LetterCountEmbedder>();
    MatterStore withVectors = MatterStore::open("m1", scratch / "m1", embedder);
    withVectors.add(makeDocument(
        "v.txt", {{1, "abc cab"}, {2, "no vector [no vector]"}, {3, "[empty vector] here"}}));
    const std::vector<Row> rows =
        withVectors.db().rows("SELECT page, embedding FROM chunks ORDER BY page");
    ASSERT_EQ(rows.size(), 3u);
    const SQLiteDB::Blob* first = rows[0].find("embedding")->asBlob();
    ASSERT_NE(first, nullptr);
    // The stored blob must decode to exactly the floats the embedder returns for the same text.
    EXPECT_EQ(Vectors::decode(*first), *embedder->embed("abc cab"));
    EXPECT_TRUE(rows[1].find("embedding")->isNull());
    ASSERT_NE(rows[2].find("embedding")->asBlob(), nullptr);
    EXPECT_TRUE(rows[2].find("embedding")->asBlob()->empty());
    EXPECT_EQ(withVectors.embedder(), embedder.get());
}

// An embedder that fails for some texts: those chunks are stored without a vector.
class FailingEmbedder : public LetterCountEmbedder {
  public:
    // Throws for any text containing "fail" and otherwise defers to the letter-count embedding.
    std::optional<std::vector<float>> embed(const std::string& text) const override {
        if (text.find("fail") != std::string::npos) throw std::runtime_error("model unavailable");
        return LetterCountEmbedder::embed(text);
    }
};

TEST_F(MatterStoreTest, FailingEmbedderLeavesTheChunkWithoutAVector) {
    MatterStore withVectors =
        MatterStore::open("m1", scratch / "m1", std::make_shared<FailingEmbedder>());
    // The add still succeeds and counts both chunks, so the embedder's error does not reach the
    // caller.
    EXPECT_EQ(withVectors.add(makeDocument("f.txt", {{1, "fine"}, {2, "this will fail"}})),
              MatterStore::AddResult::added(2));
    const std::vector<Row> rows =
        withVectors.db().rows("SELECT page, embedding FROM chunks ORDER BY page");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].find("embedding")->asBlob(), nullptr);
    EXPECT_TRUE(rows[1].find("embedding")->isNull());
}

TEST_F(MatterStoreTest, RemovingDeletesEverythingOfTheDocumentAndLogsIt) {
    const IngestedDocument keep = makeDocument("keep.txt", {{1, "apples and pears"}});
    const IngestedDocument drop =
        makeDocument("drop.txt", {{1, proseOfLength(3000, "quince")}, {2, "quince jam"}});
    store.add(keep);
    store.add(drop);
    const std::int64_t dropID = store.documents().back().id;
    ASSERT_GT(traces(store.db(), "quince").indexed, 0);

    // An id with no document is neither an error nor logged: the log still holds just the two
    // doc_added entries.
    store.remove(dropID + 100); // unknown: nothing happens
    EXPECT_EQ(store.log().size(), 2u);

    store.remove(dropID);
    const std::vector<DocumentInfo> documents = store.documents();
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].name, "keep.txt");
    EXPECT_EQ(traces(store.db(), "quince"), (Traces{1, 1, 1, 0, 3}));
    EXPECT_EQ(store.pageText(dropID, 2), std::nullopt);
    // Removal must leave the full-text index consistent with the chunks that remain.
    store.db().exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')");
    const LogEntry removed = store.log().back();
    EXPECT_EQ(removed.kind, "doc_removed");
    // The removal entry records the document's name and hash, with the keys in alphabetical order.
    EXPECT_EQ(removed.data, R"({"name":"drop.txt","sha256":")" + drop.sha256 + R"("})");
    EXPECT_EQ(AuditLog::firstBreak(store.log()), std::nullopt);
}

// A failure at any statement of the write leaves no trace of the document, and the store
// stays usable afterwards.
TEST_F(MatterStoreTest, FailureInsideTheTransactionLeavesNoTrace) {
    // The four triggers abort at the document row, at the first page, at the tenth chunk (when
    // nine chunks of this document already exist), and at the doc_added log entry.
    const struct {
        const char* label;
        const char* trigger;
    } points[] = {
        {"document row", "BEFORE INSERT ON documents"},
        {"first page", "BEFORE INSERT ON pages"},
        {"tenth chunk",
         "BEFORE INSERT ON chunks WHEN (SELECT count(*) FROM chunks WHERE doc_id=new.doc_id) = 9"},
        {"log entry", "BEFORE INSERT ON log WHEN new.kind='doc_added'"},
    };
    // An earlier document means the rollback must also leave existing rows untouched. Its traces
    // are part of `before`.
    store.add(makeDocument("earlier.txt", {{1, "an earlier document"}}));
    const IngestedDocument document =
        makeDocument("big.txt", {{1, proseOfLength(20000, "zephyr")}, {2, "zephyr"}});
    const Traces before = traces(store.db(), "zephyr");
    for (const auto& point : points) {
        SCOPED_TRACE(point.label);
        store.db().exec(std::string("CREATE TRIGGER fail ") + point.trigger +
                        " BEGIN SELECT RAISE(ABORT, 'injected'); END;");
        try {
            store.add(document);
            ADD_FAILURE() << "the add succeeded";
        } catch (const StoreError& error) {
            EXPECT_STREQ(error.what(), "Storage error: injected");
        }
        EXPECT_EQ(traces(store.db(), "zephyr"), before);
        store.db().exec("DROP TRIGGER fail");
    }
    store.db().exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')");
    // If anything of a failed attempt had stayed, such as the document row with its hash, this add
    // would come back as alreadyHere.
    EXPECT_EQ(store.add(document).outcome, MatterStore::AddResult::Outcome::added);
    EXPECT_EQ(AuditLog::firstBreak(store.log()), std::nullopt);
}

TEST_F(MatterStoreTest, FailureWhileRemovingKeepsTheDocument) {
    store.add(makeDocument("stay.txt", {{1, "steadfast words"}}));
    const std::int64_t id = store.documents().front().id;
    const Traces before = traces(store.db(), "steadfast");
    store.db().exec(
        "CREATE TRIGGER fail BEFORE INSERT ON log BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    // The trigger blocks the doc_removed log entry, so the whole removal rolls back and the page
    // and chunks stay.
    EXPECT_THROW(store.remove(id), StoreError);
    EXPECT_EQ(traces(store.db(), "steadfast"), before);
    EXPECT_EQ(store.pageText(id, 1), "steadfast words");
}

TEST_F(MatterStoreTest, WriterMeetingAnotherWriteTransactionFailsAtOnce) {
    SQLiteDB other = SQLiteDB::open((scratch / "m1" / "matter.sqlite").string());
    // BEGIN IMMEDIATE takes the write lock on a second connection, so the store's add cannot begin
    // its own write.
    other.exec("BEGIN IMMEDIATE");
    try {
        store.add(makeDocument("busy.txt", {{1, "busy"}}));
        ADD_FAILURE() << "the add succeeded";
    } catch (const StoreError& error) {
        // The error arrives at once, and after the rollback the failed add has left neither a
        // document nor a log entry.
        EXPECT_STREQ(error.what(), "Storage error: database is locked");
    }
    other.exec("ROLLBACK");
    EXPECT_TRUE(store.documents().empty());
    EXPECT_TRUE(store.log().empty());
}

TEST_F(MatterStoreTest, DocumentsReadOddRowsWithFallbacks) {
    // The rows are inserted out of order. They come back ordered by their added time (10.5, 15,
    // 20), which is not the id order of 3, 9, 7.
    store.db().exec("INSERT INTO documents VALUES(7, 'b.pdf', 'x', 'pdf', 2, 20);"
                    "INSERT INTO documents VALUES(3, 'a.doc', 'y', 'msword', 1, 10.5);"
                    "INSERT INTO documents VALUES(9, 'c', 'z', 'rtf', 1, 15);");
    const std::vector<DocumentInfo> documents = store.documents();
    ASSERT_EQ(documents.size(), 3u);
    EXPECT_EQ(documents[0].id, 3);
    // "msword" is not a known kind, so it falls back to text; "rtf" and "pdf" map to their own
    // kinds.
    EXPECT_EQ(documents[0].kind, Kind::text); // unknown kinds read as text
    EXPECT_EQ(documents[0].added, dateFromSeconds(10.5));
    EXPECT_EQ(documents[1].kind, Kind::rtf);
    EXPECT_EQ(documents[1].added, dateFromSeconds(15)); // integer column converted
    EXPECT_EQ(documents[2].kind, Kind::pdf);
}

TEST(DocumentLocator, PdfPagesAndOtherSections) {
    const struct {
        Kind kind;
        const char* locator;
    } cases[] = {{Kind::pdf, "p. 7"}, {Kind::docx, "§7"}, {Kind::rtf, "§7"}, {Kind::text, "§7"}};
    for (const auto& c : cases) {
        DocumentInfo document;
        document.kind = c.kind;
        EXPECT_EQ(document.locator(7), c.locator);
    }
}

TEST_F(MatterStoreTest, RecordAppendsAnyKindWithTheCurrentTime) {
    const double before = secondsSince1970(currentDate());
    // Any kind string is accepted. Keys in the data come out in alphabetical order, a boolean
    // stays a JSON true, and the slash is written unescaped.
    const LogEntry entry = store.record("asked", {{"question", "Who/what?"}, {"notFound", true}});
    EXPECT_EQ(entry.seq, 1);
    EXPECT_EQ(entry.data, R"({"notFound":true,"question":"Who/what?"})");
    // The entry's time is taken during the call, so it is no earlier than the time read just
    // before it. Being the first entry, it has seq 1.
    EXPECT_GE(entry.t, before);
    EXPECT_EQ(store.log(), std::vector<LogEntry>{entry});
}

} // namespace
} // namespace haldimere
