// The SQLite access layer: opening, scripts, binding and reading every value case, failures and
// the texts the user sees.
#include "HaldimereCore/store/SQLite.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace haldimere {
namespace {

using Value = SQLiteDB::Value;
using storetest::ScratchFolder;

// The text is read through std::exception::what(), which is what a user-facing handler sees.
std::string describe(const std::exception& error) {
    return error.what();
}

// scratch is declared before db, so it is built before open uses its path and destroyed after db
// closes.
class SQLiteLayer : public ::testing::Test {
  protected:
    ScratchFolder scratch;
    SQLiteDB db = SQLiteDB::open((scratch / "test.sqlite").string());
};

TEST(SQLiteOpen, MissingFolderFailsWithSQLiteMessage) {
    ScratchFolder scratch;
    try {
        SQLiteDB::open((scratch / "no-such-folder" / "x.sqlite").string());
        FAIL() << "opening in a missing folder succeeded";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.kind(), StoreError::Kind::sqlite);
        EXPECT_EQ(describe(error), "Storage error: unable to open database file");
    }
}

TEST_F(SQLiteLayer, NewDatabaseIsInWriteAheadModeWithForeignKeysOn) {
    EXPECT_TRUE(std::filesystem::exists(scratch / "test.sqlite"));
    // open itself must leave the database in WAL journal mode with foreign keys enabled.
    EXPECT_EQ(db.rows("PRAGMA journal_mode").front().text("journal_mode"), "wal");
    EXPECT_EQ(db.rows("PRAGMA foreign_keys").front().integer("foreign_keys"), 1);
}

TEST_F(SQLiteLayer, ScriptStopsAtTheFailingStatementKeepingEarlierOnes) {
    try {
        // exec runs the statements in order and stops at the first failure. The first table
        // remains and the third statement never runs.
        db.exec("CREATE TABLE a(x); CREATE TABLE a(y); CREATE TABLE b(z);");
        FAIL() << "the script did not fail";
    } catch (const StoreError& error) {
        EXPECT_EQ(describe(error), "Storage error: table a already exists");
    }
    const std::vector<Row> tables = db.rows("SELECT name FROM sqlite_master ORDER BY name");
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].text("name"), "a");
}

TEST_F(SQLiteLayer, RowsRunsOnlyTheFirstStatement) {
    db.exec("CREATE TABLE t(x)");
    // rows prepares only the first statement and ignores the trailing INSERT without raising an
    // error.
    const std::vector<Row> rows = db.rows("SELECT 1 AS one; INSERT INTO t VALUES(1)");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].integer("one"), 1);
    EXPECT_TRUE(db.rows("SELECT * FROM t").empty());
}

TEST_F(SQLiteLayer, EveryValueCaseRoundTripsWithItsStorageClass) {
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
    struct Case {
        const char* label;
        Value value;
        const char* storageClass;
    };
    // The integer's magnitude is above 2^53, so any pass through floating point would change it.
    // The text cases cover quotes, multibyte UTF-8 and embedded NULs.
    const std::vector<Case> cases = {
        {"integer", Value::integer(-9007199254740993), "integer"},
        {"real", Value::real(0.1), "real"},
        {"text", Value::text("Zoë's \"file\" / ü"), "text"},
        {"empty text", Value::text(""), "text"},
        {"text holding NUL characters", Value::text(std::string("a\0b\0", 4)), "text"},
        {"blob", Value::blob({0x00, 0xff, 0x10}), "blob"},
        {"empty blob", Value::blob({}), "blob"},
        {"null", Value::null(), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The id returned by run is used to read back exactly the row that was just inserted.
        const std::int64_t id = db.run("INSERT INTO t(v) VALUES(?)", {c.value});
        const std::vector<Row> rows =
            db.rows("SELECT v, typeof(v) AS class FROM t WHERE id=?", {Value::integer(id)});
        ASSERT_EQ(rows.size(), 1u);
        // Value equality checks both the case and the content, while typeof confirms the storage
        // class SQLite used.
        EXPECT_EQ(rows[0].v.at("v"), c.value);
        EXPECT_EQ(rows[0].text("class"), c.storageClass);
    }
}

TEST_F(SQLiteLayer, TextIsStoredWhole) {
    // SQL functions see every character after a NUL too, not a text cut short there.
    db.exec("CREATE TABLE t(v TEXT)");
    // The NUL is at index 5, and the text is 6 + 100000 + 4 = 100,010 bytes long.
    const std::string text = std::string("first\0", 6) + std::string(100000, 'x') + "last";
    db.run("INSERT INTO t VALUES(?)", {Value::text(text)});
    // CAST to BLOB counts bytes, and instr can find 'last' only if the stored text was not cut at
    // the NUL.
    const std::vector<Row> rows = db.rows("SELECT v, length(CAST(v AS BLOB)) AS bytes, "
                                          "instr(v, 'last') > 0 AS found FROM t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("v"), text);
    EXPECT_EQ(rows[0].integer("bytes"), static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(rows[0].integer("found"), 1);
}

TEST_F(SQLiteLayer, EveryPlaceholderTakesExactlyOneValue) {
    db.exec("CREATE TABLE t(a, b)");
    // Binding too few or too many values throws before any row is written, which the empty table
    // below confirms.
    EXPECT_THROW(db.run("INSERT INTO t VALUES(?,?)", {Value::integer(1)}), StoreError);
    EXPECT_THROW(db.run("INSERT INTO t VALUES(?,?)",
                        {Value::integer(1), Value::integer(2), Value::integer(3)}),
                 StoreError);
    EXPECT_THROW(db.rows("SELECT ?", {}), StoreError);
    EXPECT_TRUE(db.rows("SELECT * FROM t").empty());
    // A null counts as a bound value for its placeholder.
    db.run("INSERT INTO t VALUES(?,?)", {Value::integer(1), Value::null()});
    EXPECT_EQ(db.rows("SELECT * FROM t").size(), 1u);
}

TEST_F(SQLiteLayer, RepeatedColumnNameKeepsTheLaterColumn) {
    // Columns are keyed by name, so the later "x" replaces the earlier one.
    const std::vector<Row> rows = db.rows("SELECT 1 AS x, 'later' AS x");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].v.size(), 1u);
    EXPECT_EQ(rows[0].v.at("x"), Value::text("later"));
}

TEST_F(SQLiteLayer, ConstraintViolationThrowsAndLeavesTableUnchanged) {
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    db.run("INSERT INTO t VALUES(?,?)", {Value::integer(1), Value::text("first")});
    try {
        db.run("INSERT INTO t VALUES(?,?)", {Value::integer(1), Value::text("second")});
        FAIL() << "the duplicate key was accepted";
    } catch (const StoreError& error) {
        EXPECT_EQ(describe(error), "Storage error: UNIQUE constraint failed: t.id");
    }
    const std::vector<Row> rows = db.rows("SELECT * FROM t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("v"), "first");
    // The connection stays usable after a failed statement.
    db.run("INSERT INTO t VALUES(?,?)", {Value::integer(2), Value::text("third")});
    EXPECT_EQ(db.rows("SELECT * FROM t").size(), 2u);
}

TEST_F(SQLiteLayer, FailingQueryAndPrepareCarrySQLiteMessages) {
    const struct {
        const char* sql;
        const char* description;
    } cases[] = {
        {"SELECT * FROM missing", "Storage error: no such table: missing"},
        {"SELEC 1", "Storage error: near \"SELEC\": syntax error"},
        {"SELECT abs(-9223372036854775808)", "Storage error: integer overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        try {
            db.rows(c.sql);
            FAIL() << "no error";
        } catch (const StoreError& error) {
            EXPECT_EQ(describe(error), c.description);
        }
    }
}

TEST_F(SQLiteLayer, RunReturnsTheConnectionsLastInsertedRowID) {
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
    // run returns the connection's last inserted rowid: 0 before any insert, then 41. The next
    // implicit id is 42, and UPDATE and DELETE leave that value unchanged.
    EXPECT_EQ(db.run("UPDATE t SET v=1"), 0);
    EXPECT_EQ(db.run("INSERT INTO t(id, v) VALUES(41, 'a')"), 41);
    EXPECT_EQ(db.run("INSERT INTO t(v) VALUES('b')"), 42);
    EXPECT_EQ(db.run("UPDATE t SET v='c' WHERE id=41"), 42);
    EXPECT_EQ(db.run("DELETE FROM t WHERE id=42"), 42);
}

// One connection shared by threads: every insert's returned id is the id of that insert, even
// while another thread inserts into the same connection.
TEST_F(SQLiteLayer, ThreadsSharingAConnectionGetTheirOwnRowIDs) {
    // Turning synchronous off only speeds up the 1000 inserts.
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, owner INTEGER, n INTEGER);"
            "PRAGMA synchronous=OFF;"); // this test is about ids, not durability
    // This is atomic because both threads may increment it.
    std::atomic<int> mismatches = 0;
    auto insert = [&](int owner) {
        for (int n = 0; n < 500; ++n) {
            // The check passes only if run pairs each insert with its own rowid, with no insert
            // from the other thread landing in between.
            const std::int64_t id = db.run("INSERT INTO t(owner, n) VALUES(?, ?)",
                                           {Value::integer(owner), Value::integer(n)});
            const Row row =
                db.rows("SELECT owner, n FROM t WHERE id=?", {Value::integer(id)}).front();
            if (row.integer("owner") != owner || row.integer("n") != n) ++mismatches;
        }
    };
    std::thread first(insert, 1);
    std::thread second(insert, 2);
    first.join();
    second.join();
    EXPECT_EQ(mismatches, 0);
    // Two threads each insert 500 rows.
    EXPECT_EQ(db.rows("SELECT count(*) AS c FROM t").front().integer("c"), 1000);
}

TEST_F(SQLiteLayer, RowHelpersFallBackForMissingOrOtherCases) {
    const Row row = db.rows("SELECT 7 AS i, 2.5 AS r, 'x' AS s, NULL AS n").front();
    EXPECT_EQ(row.integer("i"), 7);
    // An integer can be read as a real, but a real read as an integer yields 0. Neither an integer
    // nor a NULL column reads as text.
    EXPECT_EQ(row.real("i"), 7.0);
    EXPECT_EQ(row.real("r"), 2.5);
    EXPECT_EQ(row.integer("r"), 0);
    EXPECT_EQ(row.text("s"), "x");
    EXPECT_EQ(row.text("i"), "");
    EXPECT_EQ(row.text("n"), "");
    EXPECT_EQ(row.integer("absent"), 0);
    // find returns nullptr for an absent column, but returns a null Value for a column that holds
    // NULL.
    EXPECT_EQ(row.find("absent"), nullptr);
    EXPECT_TRUE(row.find("n")->isNull());
}

TEST(StoreErrorText, DescriptionsAreTheUserFacingSentences) {
    EXPECT_EQ(describe(StoreError::sqlite("disk I/O error")), "Storage error: disk I/O error");
    // message() is the bare SQLite text, without the "Storage error: " prefix that what() adds.
    EXPECT_EQ(StoreError::sqlite("disk I/O error").message(), "disk I/O error");
    // noSuchMatter has its own sentence with no prefix, and its own kind.
    EXPECT_EQ(describe(StoreError::noSuchMatter()), "That matter no longer exists.");
    EXPECT_EQ(StoreError::noSuchMatter().kind(), StoreError::Kind::noSuchMatter);
}

} // namespace
} // namespace haldimere
