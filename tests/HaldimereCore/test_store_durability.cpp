// Adding a document survives what can go wrong underneath it: a process killed in the middle of
// the write, and a disk write that fails at any point. Either way the matter afterwards opens,
// holds no trace of the document and keeps an intact log.
#include "HaldimereCore/store/MatterLibrary.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace haldimere {
namespace {

using storetest::makeDocument;
using storetest::proseOfLength;
using storetest::ScratchFolder;
using storetest::Traces;

// What a fresh connection sees of the matter; also checks that the full-text index agrees
// with the chunks and that the log chain is intact.
Traces tracesOnDisk(const std::filesystem::path& databaseFile) {
    SQLiteDB db = SQLiteDB::open(databaseFile.string());
    db.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')");
    EXPECT_EQ(AuditLog::firstBreak(AuditLog::entries(db)), std::nullopt);
    return storetest::traces(db, "quokka");
}

IngestedDocument largeDocument(int pages) {
    std::vector<PageText> text;
    for (int page = 1; page <= pages; ++page) {
        text.push_back({page, proseOfLength(6000, "quokka " + std::to_string(page))});
    }
    return makeDocument("large.txt", text);
}

class StoreDurability : public ::testing::Test {
  protected:
    ScratchFolder scratch;
    std::string matterID;
    std::filesystem::path databaseFile;

    void SetUp() override {
        MatterLibrary library = MatterLibrary::openAt(scratch / "root");
        MatterStore store = library.create("Durable");
        store.add(makeDocument("earlier.txt", {{1, "An earlier document."}}));
        matterID = store.id();
        databaseFile = store.directory() / "matter.sqlite";
    }
};

// The child stops itself inside the transaction, after the n-th row written to one table, and
// tells the parent, which then kills it. This makes the kill land mid-write every time.
struct KillPoint {
    const char* table;
    int row;
};
int killPipe = -1;
KillPoint killPoint{};
int rowsSeen = 0;

void stopAtKillPoint(void*, int, const char*, const char* table, sqlite3_int64) {
    if (std::strcmp(table, killPoint.table) != 0 || ++rowsSeen != killPoint.row) return;
    const char signal = 'k';
    if (write(killPipe, &signal, 1) != 1) _exit(3);
    for (;;)
        pause();
}

int installKillHook(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_update_hook(db, stopAtKillPoint, nullptr);
    return SQLITE_OK;
}

TEST_F(StoreDurability, ProcessKilledDuringAddLeavesNoTrace) {
    const Traces before = tracesOnDisk(databaseFile);
    const IngestedDocument document = largeDocument(150);
    const KillPoint points[] = {
        {"documents", 1}, // the first row of the transaction
        {"pages", 100},
        {"chunks", 600}, // late enough that the write has spilled into the log file
        {"log", 1},      // the last statement before the commit
    };
    for (const KillPoint& point : points) {
        SCOPED_TRACE(std::string(point.table) + " row " + std::to_string(point.row));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            close(fds[0]);
            killPipe = fds[1];
            killPoint = point;
            sqlite3_auto_extension(reinterpret_cast<void (*)()>(installKillHook));
            try {
                MatterLibrary::openAt(scratch / "root").open(matterID).add(document);
            } catch (...) {
                _exit(4);
            }
            _exit(5); // the kill point was never reached
        }
        close(fds[1]);
        char signal = 0;
        const ssize_t got = read(fds[0], &signal, 1);
        close(fds[0]);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(got, 1) << "the child ended before its kill point, status " << status;
        ASSERT_TRUE(WIFSIGNALED(status));

        EXPECT_EQ(tracesOnDisk(databaseFile), before);
        MatterStore reopened = MatterLibrary::openAt(scratch / "root").open(matterID);
        EXPECT_EQ(reopened.documents().size(), 1u);
    }
    // The killed writers left no lock behind: the same document can be added now.
    MatterStore store = MatterLibrary::openAt(scratch / "root").open(matterID);
    EXPECT_EQ(store.add(document).outcome, MatterStore::AddResult::Outcome::added);
    const Traces after = tracesOnDisk(databaseFile);
    EXPECT_EQ(after.documents, 2);
    EXPECT_GT(after.indexed, 0);
}

// A VFS over the platform's own whose file writes start failing after a set number.
namespace faulty {

sqlite3_vfs* platform = nullptr;
sqlite3_vfs vfs;
sqlite3_io_methods methods;
long writesLeft = -1; // below 0: never fail

struct File {
    sqlite3_file base;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
sqlite3_file* real(sqlite3_file* file) {
    return reinterpret_cast<File*>(file)->real();
}

int xWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    if (writesLeft == 0) return SQLITE_IOERR_WRITE;
    if (writesLeft > 0) --writesLeft;
    return real(f)->pMethods->xWrite(real(f), data, amount, offset);
}
int xClose(sqlite3_file* f) {
    return real(f)->pMethods->xClose(real(f));
}
int xRead(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xRead(real(f), data, amount, offset);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
    return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
}
int xLock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xLock(real(f), level);
}
int xUnlock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xUnlock(real(f), level);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int xSectorSize(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
int xDeviceCharacteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) {
    real(f)->pMethods->xShmBarrier(real(f));
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
    return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    File* wrapper = reinterpret_cast<File*>(file);
    const int rc = platform->xOpen(platform, name, wrapper->real(), flags, outFlags);
    // SQLite calls xClose only when pMethods is set, so set it only when the real file opened.
    wrapper->base.pMethods = wrapper->real()->pMethods ? &methods : nullptr;
    return rc;
}

// Makes the faulty VFS the default for the lifetime of the object.
struct Installed {
    Installed() {
        platform = sqlite3_vfs_find(nullptr);
        vfs = *platform;
        vfs.zName = "faulty";
        vfs.szOsFile = static_cast<int>(sizeof(File)) + platform->szOsFile;
        vfs.xOpen = xOpen;
        methods = sqlite3_io_methods{2,
                                     xClose,
                                     xRead,
                                     xWrite,
                                     xTruncate,
                                     xSync,
                                     xFileSize,
                                     xLock,
                                     xUnlock,
                                     xCheckReservedLock,
                                     xFileControl,
                                     xSectorSize,
                                     xDeviceCharacteristics,
                                     xShmMap,
                                     xShmLock,
                                     xShmBarrier,
                                     xShmUnmap,
                                     nullptr,
                                     nullptr};
        sqlite3_vfs_register(&vfs, 1);
    }
    ~Installed() {
        writesLeft = -1;
        sqlite3_vfs_unregister(&vfs);
        sqlite3_vfs_register(platform, 1);
    }
};

} // namespace faulty

TEST_F(StoreDurability, FailedDiskWriteAtAnyPointLeavesNoTrace) {
    const faulty::Installed installed;
    const Traces before = tracesOnDisk(databaseFile);
    const IngestedDocument document = largeDocument(40);
    MatterStore store = MatterLibrary::openAt(scratch / "root").open(matterID);
    int failures = 0;
    // Let 0, 1, 2 … writes through, stepping faster as the count grows, until the add succeeds.
    for (long allowed = 0;; allowed += 1 + allowed / 6) {
        SCOPED_TRACE("writes allowed: " + std::to_string(allowed));
        faulty::writesLeft = allowed;
        try {
            store.add(document);
            faulty::writesLeft = -1;
            break;
        } catch (const StoreError& error) {
            faulty::writesLeft = -1;
            ++failures;
            EXPECT_EQ(std::string(error.what()).rfind("Storage error: ", 0), 0u) << error.what();
        }
        ASSERT_EQ(tracesOnDisk(databaseFile), before);
        ASSERT_LT(allowed, 1000000) << "the add never succeeded";
    }
    EXPECT_GT(failures, 10);
    const Traces after = tracesOnDisk(databaseFile);
    EXPECT_EQ(after.documents, 2);
    EXPECT_GT(after.indexed, 0);
}

} // namespace
} // namespace haldimere
