// The append-only, hash-chained activity log that every database keeps in its `log` table:
// writing the next entry, reading the entries back and finding the first break in the chain.
#pragma once

#include "HaldimereCore/store/Date.h"
#include "HaldimereCore/store/SQLite.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace haldimere {

// One row of a `log` table.
struct LogEntry {
    std::int64_t seq = 0;
    double t = 0; // seconds since 1970
    std::string kind;
    std::string data; // compact JSON with sorted keys
    std::string prevHash;
    std::string hash;

    bool operator==(const LogEntry&) const = default;
};

namespace AuditLog {

// The previous hash of the first entry: 64 "0" characters.
inline constexpr std::string_view genesis =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The `log` table's statement; the matter schema ends with it and it is the library's whole schema.
inline constexpr std::string_view schema =
    "CREATE TABLE IF NOT EXISTS log(\n"
    "  seq INTEGER PRIMARY KEY, t REAL NOT NULL, kind TEXT NOT NULL,\n"
    "  data TEXT NOT NULL, prev_hash TEXT NOT NULL, hash TEXT NOT NULL);";

// Compact JSON text of a map with its keys sorted and "/" left unescaped; bytes that are not
// UTF-8 are written as U+FFFD, and "{}" stands for a map that cannot be serialized at all.
std::string canonical(const nlohmann::json& data);

// Appends the next entry, chained to the current head. Opens no transaction of its own: inside
// the caller's transaction the read of the head and the insert are one step.
LogEntry append(SQLiteDB& db, const std::string& kind, const nlohmann::json& data, Date now);

// Every entry in ascending `seq`. Columns of an unexpected type read as 0 or "" (and such an
// entry then fails verification).
std::vector<LogEntry> entries(const SQLiteDB& db);

// The `seq` of the first entry, in the order given, that breaks the chain; nothing when intact.
std::optional<std::int64_t> firstBreak(const std::vector<LogEntry>& entries);

// The text an entry's hash covers: previous hash, seq, t with six decimals, kind and data,
// joined by "|". Written the same way in every process locale.
std::string hashMaterial(std::string_view prevHash, std::int64_t seq, double t,
                         std::string_view kind, std::string_view data);

// `t` with exactly six digits after a point, as "%.6f" writes it in the C locale.
std::string formatTime(double t);

// Lowercase hexadecimal SHA-256 of the hash material.
std::string entryHash(std::string_view prevHash, std::int64_t seq, double t, std::string_view kind,
                      std::string_view data);

} // namespace AuditLog

} // namespace haldimere
