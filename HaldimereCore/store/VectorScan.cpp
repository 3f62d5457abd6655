// The cosine pass of a search over the stored chunk vectors, read in place, in one statement on
// the store's connection for a small matter and in parallel row-id ranges for a large one.
#include "HaldimereCore/store/VectorScan.h"

#include "HaldimereCore/store/MatterStore.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

namespace haldimere {

namespace {

using Candidates = VectorScan::Candidates;

// The dot product of a stored vector with the question and the stored vector's squared norm, in
// 32-bit reals, read from the stored bytes where they lie (as Vectors::decode would read them).
// Sixteen partial sums instead of one chain: the compiler can keep them in vector registers, and
// a single chain would wait on each addition in turn.
struct StoredSums {
    float dot = 0, squares = 0;
};

StoredSums storedSums(const std::uint8_t* bytes, const float* question, std::size_t count) {
    constexpr std::size_t lanes = 16;
    float dots[lanes] = {}, squares[lanes] = {};
    std::size_t i = 0;
    const auto value = [bytes](std::size_t index) {
        if constexpr (std::endian::native == std::endian::little) {
            float v;
            std::memcpy(&v, bytes + 4 * index, 4);
            return v;
        } else {
            const std::uint8_t* b = bytes + 4 * index;
            return std::bit_cast<float>(std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                                        std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24);
        }
    };
    for (; i + lanes <= count; i += lanes) {
        for (std::size_t j = 0; j < lanes; ++j) {
            const float v = value(i + j);
            dots[j] += question[i + j] * v;
            squares[j] += v * v;
        }
    }
    for (std::size_t j = 0; i < count; ++i, ++j) {
        const float v = value(i);
        dots[j] += question[i] * v;
        squares[j] += v * v;
    }
    StoredSums sums;
    for (std::size_t j = 0; j < lanes; ++j) {
        sums.dot += dots[j];
        sums.squares += squares[j];
    }
    return sums;
}

const std::string wholeTable = "SELECT id, embedding FROM chunks WHERE embedding IS NOT NULL";
const std::string oneRange = wholeTable + " AND id >= ? AND id <= ?";

// Appends the rows of a scanning statement whose cosine reaches the threshold, in the order the
// statement returns them. Row by row and in place: the matter's vectors are never all in
// memory at once, nor copied one by one.
void compare(const SQLiteDB& db, const std::string& sql, const std::vector<SQLiteDB::Value>& values,
             const std::vector<float>& question, float questionNorm, Candidates& kept) {
    db.eachRowInPlace(sql, values, [&](const RowInPlace& row) {
        const auto blob = row.blob(1);
        // Whole 4-byte values only, as decoding reads them.
        if (!blob || blob->size() / 4 != question.size()) return;
        const StoredSums sums = storedSums(blob->data(), question.data(), question.size());
        if (sums.squares == 0) return;
        const float cosine = sums.dot / (std::sqrt(questionNorm) * std::sqrt(sums.squares));
        if (cosine >= MatterStore::minCosine) kept.emplace_back(row.integer(0), cosine);
    });
}

bool writeAheadLogged(const SQLiteDB& db) {
    const std::vector<Row> rows = db.rows("PRAGMA journal_mode");
    return !rows.empty() && rows.front().text("journal_mode") == "wal";
}

// The smallest and largest chunk ids; nothing when the table is empty.
std::optional<std::pair<std::int64_t, std::int64_t>> idBounds(const SQLiteDB& db) {
    // Two statements in one: each reads one end of the table's tree, where a single statement
    // with both would step through every row.
    const std::vector<Row> rows =
        db.rows("SELECT (SELECT min(id) FROM chunks) AS low, (SELECT max(id) FROM chunks) AS high");
    const SQLiteDB::Value* low = rows.empty() ? nullptr : rows.front().find("low");
    if (!low || !low->asInteger()) return std::nullopt;
    return std::pair(*low->asInteger(), rows.front().integer("high"));
}

} // namespace

int VectorScan::readersFor(std::int64_t rowSpan) {
    // Beyond two processors one is left to the full-text pass that runs beside the readers.
    const auto processors = std::max(1u, std::thread::hardware_concurrency());
    const std::int64_t spare = processors > 2 ? processors - 1 : processors;
    const std::int64_t worthwhile = std::max<std::int64_t>(1, rowSpan / rowsPerReader);
    return int(std::min<std::int64_t>({maxReaders, spare, worthwhile}));
}

VectorScan::Candidates VectorScan::run(const SQLiteDB& db, const std::vector<float>& question,
                                       const std::function<void()>& alongside) {
    const auto bounds = idBounds(db);
    const int readers = bounds ? readersFor(std::int64_t(std::min<std::uint64_t>(
                                     std::uint64_t(bounds->second) - std::uint64_t(bounds->first),
                                     std::uint64_t(std::numeric_limits<std::int64_t>::max()))))
                               : 1;
    return run(db, question, readers, readers * rangesPerReader, alongside);
}

VectorScan::Candidates VectorScan::run(const SQLiteDB& db, const std::vector<float>& question,
                                       int readerCount, int rangeCount,
                                       const std::function<void()>& alongside) {
    Candidates kept;
    float questionNorm = 0;
    for (float value : question)
        questionNorm += value * value;
    const auto wholeScan = [&] {
        if (questionNorm != 0) compare(db, wholeTable, {}, question, questionNorm, kept);
    };
    // Readers beside the store's connection only with write-ahead logging, where readers and
    // writers never wait for each other. With a rollback journal, a writer waiting for the
    // first reader's lock would keep the next reader from starting until one of them gave up.
    const auto bounds =
        questionNorm == 0 || readerCount < 2 || rangeCount < 2 || !writeAheadLogged(db)
            ? std::nullopt
            : idBounds(db);
    // In unsigned arithmetic, which cannot overflow whatever the ids; at least one id a range.
    const std::uint64_t width =
        bounds ? std::uint64_t(bounds->second) - std::uint64_t(bounds->first) : 0;
    rangeCount = int(std::min<std::uint64_t>(std::uint64_t(rangeCount), width));
    if (readerCount < 2 || rangeCount < 2) {
        if (alongside) alongside();
        wholeScan();
        return kept;
    }
    readerCount = std::min(readerCount, rangeCount);

    // Range i reads ids from starts[i] to starts[i + 1] - 1. The first reaches down to the
    // smallest possible id and the last up to the largest, so every row of the table, whenever
    // it was written, falls in exactly one range.
    const std::uint64_t step = width / std::uint64_t(rangeCount);
    std::vector<std::int64_t> starts(static_cast<std::size_t>(rangeCount));
    starts.front() = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = 1; i < starts.size(); ++i)
        starts[i] = std::int64_t(std::uint64_t(bounds->first) + 1 + step * i);
    const auto rangeValues = [&](std::size_t i) {
        const std::int64_t last =
            i + 1 == starts.size() ? std::numeric_limits<std::int64_t>::max() : starts[i + 1] - 1;
        return std::vector<SQLiteDB::Value>{SQLiteDB::Value::integer(starts[i]),
                                            SQLiteDB::Value::integer(last)};
    };

    std::vector<SQLiteDB> readers = borrowReaders(db, std::size_t(readerCount));
    // Each reader reads inside a transaction of its own, so all it reads comes from one state
    // of the file. Every write that changes the chunks table appends to the log in the same
    // transaction, so readers that see the same last log entry see the same chunks: their
    // ranges then join into exactly what one statement would have returned. Otherwise a write
    // came between them, and the store's own connection scans the table instead.
    std::size_t begun = 0;
    const auto endTransactions = [&] {
        std::vector<SQLiteDB> healthy;
        for (std::size_t i = 0; i < readers.size(); ++i) {
            try {
                if (i < begun) readers[i].exec("COMMIT");
                healthy.push_back(std::move(readers[i]));
            } catch (const StoreError&) {
                // A reader that cannot end its transaction would keep an old state: it closes.
            }
        }
        returnReaders(healthy);
    };
    bool sameState = true;
    try {
        std::optional<std::int64_t> version;
        for (SQLiteDB& reader : readers) {
            reader.exec("BEGIN");
            ++begun;
            const std::int64_t seen =
                reader.rows("SELECT max(seq) AS seq FROM log").front().integer("seq");
            if (version && seen != *version) sameState = false;
            version = seen;
        }
        if (sameState) {
            // Ranges are handed out one at a time, so a reader slowed by other work on the
            // computer leaves more of them to the rest.
            std::vector<Candidates> found(starts.size());
            std::atomic<std::size_t> next = 0;
            const auto read = [&](std::size_t reader) {
                for (std::size_t i; (i = next++) < starts.size();)
                    compare(readers[reader], oneRange, rangeValues(i), question, questionNorm,
                            found[i]);
            };
            {
                // Waited for on every path before the readers go back, a failing one's too.
                std::vector<std::future<void>> others;
                for (std::size_t i = 0; i < readers.size(); ++i) {
                    try {
                        others.push_back(std::async(std::launch::async, read, i));
                    } catch (const std::system_error&) {
                        // No thread to spare: the ranges go to the others, or to this thread.
                    }
                }
                if (alongside) alongside();
                if (others.empty()) read(0);
                for (auto& other : others)
                    other.get();
            }
            for (const Candidates& range : found)
                kept.insert(kept.end(), range.begin(), range.end());
        } else if (alongside) {
            alongside();
        }
    } catch (...) {
        endTransactions();
        throw;
    }
    endTransactions();
    if (!sameState) wholeScan();
    return kept;
}

std::vector<SQLiteDB> VectorScan::borrowReaders(const SQLiteDB& db, std::size_t count) {
    std::vector<SQLiteDB> readers;
    {
        const std::lock_guard lock(mutex_);
        while (readers.size() < count && !idleReaders_.empty()) {
            readers.push_back(std::move(idleReaders_.back()));
            idleReaders_.pop_back();
        }
    }
    while (readers.size() < count) {
        SQLiteDB reader = db.openReader();
        reader.exec(mappingPragma);
        readers.push_back(std::move(reader));
    }
    return readers;
}

void VectorScan::returnReaders(std::vector<SQLiteDB>& readers) {
    const std::lock_guard lock(mutex_);
    // Searches at the same moment each open their own; only as many as one search uses stay.
    for (SQLiteDB& reader : readers)
        if (idleReaders_.size() < std::size_t(maxReaders))
            idleReaders_.push_back(std::move(reader));
    readers.clear();
}

} // namespace haldimere
