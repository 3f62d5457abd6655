// The activity log: canonical data, the hash material against hand-computed vectors (also under
// a locale whose decimal separator is a comma), appending, reading and finding breaks.
#include "HaldimereCore/store/AuditLog.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace haldimere {
namespace {

using nlohmann::json;
using storetest::ScratchFolder;

// Hash material and SHA-256 computed by hand with an independent tool.
struct KnownAnswer {
    std::string prevHash;
    std::int64_t seq;
    double t;
    std::string kind;
    std::string data;
    // Expected material: prevHash, seq, time with six decimals, kind and data, joined by "|".
    std::string material;
    std::string hash;
};

// The list is built once, on first use, and is read both in-process and in the forked child. The
// second answer shows that the time rounds to six decimals (.1234567 becomes .123457). The third
// shows a tiny time rounding to 0.000000 and non-ASCII data passing into the material unchanged.
const std::vector<KnownAnswer>& knownAnswers() {
    static const std::vector<KnownAnswer> answers = {
        {std::string(AuditLog::genesis), 1, 12.5, "renamed", "{}",
         "0000000000000000000000000000000000000000000000000000000000000000|1|12.500000|renamed|{}",
         "abee56393606452829930b7237e989fe9c53ff0ee89a8b4d5c767fe83c34aa72"},
        {"abababababababababababababababababababababababababababababababab", 3, 1765634400.1234567,
         "doc_added", R"({"name":"a/b.pdf","pages":2})",
         "abababababababababababababababababababababababababababababababab|3|1765634400.123457|"
         R"(doc_added|{"name":"a/b.pdf","pages":2})",
         "ca2a396f2b5869d8b0a151772b48d92a7a133649d7567e17782795e17f51c567"},
        {"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd", 12, 0.0000004, "asked",
         R"({"question":"Où?"})",
         "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd|12|0.000000|asked|"
         R"({"question":"Où?"})",
         "8981b49144e34adf5fcc426a1b745fa4f64f0549c081b5e7ca6ebd6d9fc2f4ae"},
    };
    return answers;
}

void expectKnownAnswers() {
    for (const KnownAnswer& k : knownAnswers()) {
        // The kind labels each failing case in the test output.
        SCOPED_TRACE(k.kind);
        EXPECT_EQ(AuditLog::hashMaterial(k.prevHash, k.seq, k.t, k.kind, k.data), k.material);
        EXPECT_EQ(AuditLog::entryHash(k.prevHash, k.seq, k.t, k.kind, k.data), k.hash);
    }
}

TEST(LogHash, MaterialAndHashMatchKnownAnswers) {
    expectKnownAnswers();
}

TEST(LogHash, TimeIsWrittenAsPrintfWritesItInTheCLocale) {
    // The cases include negatives, -0.0 (printed with its sign), values that round at the sixth
    // decimal and 1e300. In fixed notation 1e300 runs to about 308 characters, which is why the
    // buffer holds 512.
    const double times[] = {0.0,    12.5,        -1.25, 1765634400.1234567, 0.0000005,
                            2.5e-7, 1e15 + 0.75, 1e300, 123456789.9999999,  -0.0};
    for (const double t : times) {
        char expected[512];
        std::snprintf(expected, sizeof expected, "%.6f", t);
        EXPECT_EQ(AuditLog::formatTime(t), expected) << t;
    }
}

// Makes a German locale (comma as decimal separator) in a scratch folder so the test does not
// depend on the machine's generated locales. Returns false when the tools are missing.
bool makeGermanLocale(const std::filesystem::path& folder) {
    // The single quotes keep the path as one shell word. All output is discarded, so only the exit
    // status tells success.
    const std::string command = "localedef -i de_DE -c -f UTF-8 '" +
                                (folder / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    // system returns 0 only when the shell command exited with status 0.
    return std::system(command.c_str()) == 0;
}

TEST(LogHash, HashMaterialIgnoresTheProcessLocale) {
    ScratchFolder scratch;
    if (!makeGermanLocale(scratch.path())) {
        GTEST_SKIP() << "localedef cannot make de_DE here (its sources come with the locales "
                        "package, which scripts/install-deps installs); the formatter is "
                        "covered above";
    }
    // Run in a child so the changed locale cannot leak into other tests of this program.
    const pid_t child = fork();
    // A fork that fails returns -1, and the test stops there.
    ASSERT_NE(child, -1);
    if (child == 0) {
        // LOCPATH makes the C library look up locales in the scratch folder, where localedef just
        // compiled de_DE.
        setenv("LOCPATH", scratch.path().c_str(), 1);
        // The child ends with _exit and a status per stage, which the parent decodes. _exit skips
        // atexit handlers and the test framework's teardown in the child.
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) _exit(2);
        // Both the C locale and the C++ global locale are switched, so printf-style and stream
        // formatting would both use the comma.
        std::locale::global(std::locale("de_DE.UTF-8"));
        char probe[32];
        std::snprintf(probe, sizeof probe, "%.6f", 12.5);
        if (std::string(probe) != "12,500000") _exit(3); // the locale really is in force
        for (const KnownAnswer& k : knownAnswers()) {
            if (AuditLog::hashMaterial(k.prevHash, k.seq, k.t, k.kind, k.data) != k.material ||
                AuditLog::entryHash(k.prevHash, k.seq, k.t, k.kind, k.data) != k.hash) {
                _exit(4);
            }
        }
        // Canonical JSON must keep a dot in 1.5 as well, not only the hash material.
        if (AuditLog::canonical(json{{"x", 1.5}}) != R"({"x":1.5})") _exit(5);
        _exit(0);
    }
    int status = 0;
    // waitpid blocks until the child ends. WIFEXITED is false if the child was killed by a signal,
    // so a crash fails the test instead of passing silently.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "2: locale not set, 3: locale not in force, 4: hash material, 5: canonical data";
}

// The expected texts show the canonical rules. Keys are sorted at every depth and "/" stays
// unescaped. A null value gives "{}", like an empty object. An invalid UTF-8 byte is replaced
// rather than rejected. Quotes and newlines are escaped.
TEST(LogCanonical, CompactSortedAndSolidusUnescaped) {
    const struct {
        const char* label;
        json data;
        std::string text;
    } cases[] = {
        {"sorted keys", json{{"sha256", "ab"}, {"name", "x"}, {"pages", 3}},
         R"({"name":"x","pages":3,"sha256":"ab"})"},
        {"solidus", json{{"name", "a/b"}}, R"({"name":"a/b"})"},
        {"nested", json{{"b", json::array({1, 2})}, {"a", json{{"z", true}, {"y", nullptr}}}},
         R"({"a":{"y":null,"z":true},"b":[1,2]})"},
        {"empty map", json::object(), "{}"},
        {"no data", json(), "{}"},
        {"name that is not UTF-8", json{{"name", std::string("caf\xe9.txt")}, {"pages", 1}},
         "{\"name\":\"caf\xef\xbf\xbd.txt\",\"pages\":1}"},
        {"quotes and controls", json{{"q", "say \"hi\"\n"}}, R"({"q":"say \"hi\"\n"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AuditLog::canonical(c.data), c.text) << c.label;
    }
}

class ActivityLog : public ::testing::Test {
  protected:
    // The scratch folder is declared before db, so it exists when db's initializer opens a file
    // inside it.
    ScratchFolder scratch;
    SQLiteDB db = SQLiteDB::open((scratch / "log.sqlite").string());

    // Every test starts with the log table created in a fresh database.
    void SetUp() override { db.exec(std::string(AuditLog::schema)); }

    // Appends `count` entries with increasing, unevenly spaced times.
    void appendEntries(int count) {
        for (int i = 1; i <= count; ++i) {
            // The offset is i²·0.3333: i=1 adds 0.3333, i=2 adds 1.3332 and i=3 adds 2.9997, so
            // the gaps grow. The "a/b" path exercises the unescaped solidus in stored data.
            AuditLog::append(db, "asked", json{{"n", i}, {"path", "a/b"}},
                             dateFromSeconds(1700000000.0 + i * i * 0.3333));
        }
    }
};

TEST_F(ActivityLog, FirstEntryChainsToGenesisAndLaterOnesToTheHead) {
    const LogEntry first =
        AuditLog::append(db, "created", json{{"embedder", "none"}}, dateFromSeconds(12.5));
    EXPECT_EQ(first.seq, 1);
    // The first entry chains to the genesis value of 64 zeros.
    EXPECT_EQ(first.prevHash, std::string(64, '0'));
    EXPECT_EQ(first.data, R"({"embedder":"none"})");
    EXPECT_EQ(first.hash, AuditLog::entryHash(first.prevHash, 1, 12.5, "created", first.data));
    appendEntries(6);
    // The time 1 is earlier than every earlier entry, yet the entry still gets seq 8.
    const LogEntry eighth = AuditLog::append(db, "renamed", json::object(), dateFromSeconds(1));
    const std::vector<LogEntry> all = AuditLog::entries(db);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all.front(), first);
    EXPECT_EQ(all.back(), eighth);
    EXPECT_EQ(eighth.seq, 8);
    // all[6] is the seventh entry, the head before the eighth was appended.
    EXPECT_EQ(eighth.prevHash, all[6].hash);
    EXPECT_EQ(AuditLog::firstBreak(all), std::nullopt);
}

TEST_F(ActivityLog, StoredTimeKeepsFullPrecisionAndVerifies) {
    const double t = 1765634400.123456789;
    AuditLog::append(db, "asked", json::object(), dateFromSeconds(t));
    const std::vector<LogEntry> all = AuditLog::entries(db);
    ASSERT_EQ(all.size(), 1u);
    // The stored time compares exactly, even though the hash uses the six-decimal form.
    // Verification must therefore format the stored double the same way append did.
    EXPECT_EQ(all[0].t, t);
    EXPECT_EQ(AuditLog::firstBreak(all), std::nullopt);
}

TEST_F(ActivityLog, FirstBreakFindsEveryKindOfTampering) {
    struct Case {
        const char* label;
        std::string tamper; // SQL run on a log of entries 1 to 7
        std::optional<std::int64_t> expected;
    };
    // Deleting entry 4 shows up at 5, whose prevHash no longer matches entry 3. Deleting entry 1
    // is reported at 2, the first remaining entry. Deleting the last entry leaves a valid shorter
    // chain and is not detected. The upper-case hash no longer equals the recomputed lower-case
    // one. A numeric prev_hash reads as an empty string.
    const std::vector<Case> cases = {
        {"untouched", "", std::nullopt},
        {"data of entry 4 changed", "UPDATE log SET data='{}' WHERE seq=4", 4},
        {"time of entry 4 changed", "UPDATE log SET t=t+1 WHERE seq=4", 4},
        {"hash of entry 4 in upper case", "UPDATE log SET hash=upper(hash) WHERE seq=4", 4},
        {"entry 4 deleted", "DELETE FROM log WHERE seq=4", 5},
        {"entry 1 deleted", "DELETE FROM log WHERE seq=1", 2},
        {"last entry deleted", "DELETE FROM log WHERE seq=7", std::nullopt},
        {"prev_hash of entry 6 stored as a number", "UPDATE log SET prev_hash=5 WHERE seq=6", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The log is cleared so every case tampers with the same seven entries, and seq restarts
        // at 1 on the empty table.
        db.exec("DELETE FROM log");
        appendEntries(7);
        if (!c.tamper.empty()) db.exec(c.tamper);
        EXPECT_EQ(AuditLog::firstBreak(AuditLog::entries(db)), c.expected);
    }
}

TEST_F(ActivityLog, RecomputedHashIsCaughtByTheNextEntry) {
    appendEntries(7);
    std::vector<LogEntry> all = AuditLog::entries(db);
    // The edit is made through a reference to the in-memory copy only; the database is untouched.
    LogEntry& fourth = all[3];
    fourth.data = R"({"n":99})";
    fourth.hash =
        AuditLog::entryHash(fourth.prevHash, fourth.seq, fourth.t, fourth.kind, fourth.data);
    // Entry 4 is now self-consistent, so the break appears at 5, whose prevHash still holds the
    // old hash.
    EXPECT_EQ(AuditLog::firstBreak(all), 5);
}

TEST(LogVerify, ListsWithoutARealChain) {
    EXPECT_EQ(AuditLog::firstBreak({}), std::nullopt);
    // The fields go seq, t, kind, data, prevHash and hash. A lone entry chained to genesis with a
    // correct hash still breaks because its seq is not 1.
    LogEntry second{2, 0, "asked", "{}", std::string(AuditLog::genesis), ""};
    second.hash = AuditLog::entryHash(second.prevHash, 2, 0, "asked", "{}");
    EXPECT_EQ(AuditLog::firstBreak({second}), 2);
}

TEST_F(ActivityLog, AppendContinuesAfterTheHighestSeq) {
    appendEntries(7);
    // Earlier times do not matter: the chain follows seq, not t.
    db.exec("UPDATE log SET t=0");
    const std::string seventh = AuditLog::entries(db).back().hash;
    const LogEntry eighth =
        AuditLog::append(db, "exported", json{{"logHead", seventh}}, dateFromSeconds(-5));
    EXPECT_EQ(eighth.seq, 8);
    EXPECT_EQ(eighth.prevHash, seventh);
}

// A database whose log table was made without the integer key can hold values of other types;
// they read as 0 or "" and never pass verification.
TEST(LogOddRows, ValuesOfOtherTypesReadAsZeroOrEmpty) {
    ScratchFolder scratch;
    SQLiteDB db = SQLiteDB::open((scratch / "odd.sqlite").string());
    // Untyped columns give no type affinity, so SQLite stores each value with whatever type it is
    // given.
    db.exec("CREATE TABLE log(seq, t, kind, data, prev_hash, hash)");
    db.exec(std::string(AuditLog::schema)); // leaves the existing table alone
    AuditLog::append(db, "asked", json::object(), dateFromSeconds(1));
    AuditLog::append(db, "asked", json::object(), dateFromSeconds(2));
    // The row now has a text seq ("2x"), a text time and an integer prev_hash.
    db.exec("UPDATE log SET seq='2x', t='late', prev_hash=5 WHERE seq=2");
    const std::vector<LogEntry> all = AuditLog::entries(db);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].seq, 0); // text sorts after numbers: the odd row stays second
    EXPECT_EQ(all[1].t, 0);
    EXPECT_EQ(all[1].prevHash, "");
    // The break is reported at seq 0, which is what the odd row's text seq reads as.
    EXPECT_EQ(AuditLog::firstBreak(all), 0);

    // The head's seq reads as 0 and its hash as "" when they are not integer and text.
    db.exec("DELETE FROM log");
    // The head row has a text seq and an integer hash. It reads as seq 0 and hash "", so the next
    // entry gets seq 1 and an empty prevHash, not genesis.
    db.exec("INSERT INTO log VALUES('x', 0, 'odd', '{}', '', 7)");
    const LogEntry next = AuditLog::append(db, "asked", json::object(), dateFromSeconds(1));
    EXPECT_EQ(next.seq, 1);
    EXPECT_EQ(next.prevHash, "");
}

} // namespace
} // namespace haldimere
