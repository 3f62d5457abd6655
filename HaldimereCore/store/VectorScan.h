// The cosine pass of a search: every stored chunk vector compared with the question's. A large
// matter is read in a few row-id ranges at once, each on a read-only connection of its own,
// since a single thread stepping through every row waits on memory far more than it computes.
#pragma once

#include "HaldimereCore/store/SQLite.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace haldimere {

// Owned by a matter store and used only with that store's connection. The read-only
// connections it opens stay open for the next search and close with it.
class VectorScan {
  public:
    // (chunk id, cosine) pairs in row-id order, the order of one scan of the chunks table.
    using Candidates = std::vector<std::pair<std::int64_t, float>>;

    // The most readers at once: beyond four the memory bus gives little more, and the other work
    // on the computer would be crowded out.
    static constexpr int maxReaders = 4;
    // A reader with fewer rows than this to read does not repay its thread.
    static constexpr std::int64_t rowsPerReader = 10000;
    // Row-id ranges per reader, handed out one at a time: small enough that a reader which the
    // system sets aside for a while holds up little of the scan.
    static constexpr int rangesPerReader = 8;
    // Mapped, SQLite hands out the file's pages where they lie instead of copying each into its
    // cache first (it caps the mapping at its own limit).
    static constexpr const char* mappingPragma = "PRAGMA mmap_size=2147418112";

    VectorScan() = default;
    VectorScan(const VectorScan&) = delete;
    VectorScan& operator=(const VectorScan&) = delete;

    // How many readers are worth their threads for a table whose row ids span `rowSpan`.
    static int readersFor(std::int64_t rowSpan);

    // Every chunk whose stored vector has the question's length (in whole 4-byte values) and
    // whose cosine with it is at least MatterStore::minCosine, in row-id order, read with as
    // many readers as the table's size warrants. `alongside` runs on the calling thread
    // meanwhile (before the scan when there is one statement on `db`); the scan is over when
    // this returns, whether `alongside` throws or not. Throws StoreError.
    Candidates run(const SQLiteDB& db, const std::vector<float>& question,
                   const std::function<void()>& alongside = {});
    // The same with `readerCount` read-only connections on threads of their own sharing
    // `rangeCount` row-id ranges; fewer than two of either is one statement on `db` itself.
    Candidates run(const SQLiteDB& db, const std::vector<float>& question, int readerCount,
                   int rangeCount, const std::function<void()>& alongside = {});

  private:
    std::vector<SQLiteDB> borrowReaders(const SQLiteDB& db, std::size_t count);
    void returnReaders(std::vector<SQLiteDB>& readers);

    std::mutex mutex_;
    std::vector<SQLiteDB> idleReaders_; // guarded by mutex_
};

} // namespace haldimere
