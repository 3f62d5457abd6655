// The activity log's hash chain: canonical entry data, the hash material of an entry, appending
// the next entry and verifying a chain read back from a database.
#include "HaldimereCore/store/AuditLog.h"

#include "HaldimereCore/crypto/Sha256.h"
#include "HaldimereCore/platform/Precondition.h"

#include <array>
#include <charconv>
#include <system_error>

namespace haldimere::AuditLog {

std::string canonical(const nlohmann::json& data) {
    if (data.is_null()) return "{}";
    try {
        // The default object type keeps its keys sorted; nlohmann never escapes "/". Bytes that
        // are not UTF-8 (file names on Linux may hold any) become U+FFFD, so the entry keeps its
        // other facts instead of being reduced to "{}".
        return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        return "{}";
    }
}

std::string formatTime(double t) {
    // to_chars ignores the process locale, unlike printf after setlocale.
    std::array<char, 400> buffer{}; // enough for the largest double in fixed notation
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), t, std::chars_format::fixed, 6);
    precondition(result.ec == std::errc(), "AuditLog::formatTime: the buffer is too small");
    return std::string(buffer.data(), result.ptr);
}

std::string hashMaterial(std::string_view prevHash, std::int64_t seq, double t,
                         std::string_view kind, std::string_view data) {
    std::string material;
    material.reserve(prevHash.size() + kind.size() + data.size() + 48);
    material.append(prevHash);
    material += '|';
    material += std::to_string(seq);
    material += '|';
    material += formatTime(t);
    material += '|';
    material.append(kind);
    material += '|';
    material.append(data);
    return material;
}

std::string entryHash(std::string_view prevHash, std::int64_t seq, double t, std::string_view kind,
                      std::string_view data) {
    // The same lowercase hexadecimal SHA-256 as every fingerprint of the system.
    return Sha256::hex(hashMaterial(prevHash, seq, t, kind, data));
}

LogEntry append(SQLiteDB& db, const std::string& kind, const nlohmann::json& data, Date now) {
    LogEntry entry;
    const std::vector<Row> last = db.rows("SELECT seq, hash FROM log ORDER BY seq DESC LIMIT 1");
    if (last.empty()) {
        entry.seq = 1;
        entry.prevHash = std::string(genesis);
    } else {
        entry.seq = last.front().integer("seq") + 1;
        entry.prevHash = last.front().text("hash");
    }
    entry.t = secondsSince1970(now);
    entry.kind = kind;
    entry.data = canonical(data);
    entry.hash = entryHash(entry.prevHash, entry.seq, entry.t, entry.kind, entry.data);
    using Value = SQLiteDB::Value;
    db.run("INSERT INTO log(seq,t,kind,data,prev_hash,hash) VALUES(?,?,?,?,?,?)",
           {Value::integer(entry.seq), Value::real(entry.t), Value::text(entry.kind),
            Value::text(entry.data), Value::text(entry.prevHash), Value::text(entry.hash)});
    return entry;
}

std::vector<LogEntry> entries(const SQLiteDB& db) {
    std::vector<LogEntry> result;
    for (const Row& row : db.rows("SELECT * FROM log ORDER BY seq")) {
        result.push_back(LogEntry{row.integer("seq"), row.real("t"), row.text("kind"),
                                  row.text("data"), row.text("prev_hash"), row.text("hash")});
    }
    return result;
}

std::optional<std::int64_t> firstBreak(const std::vector<LogEntry>& entries) {
    std::int64_t expectedSeq = 1;
    std::string expectedPrevious(genesis);
    for (const LogEntry& entry : entries) {
        if (entry.seq != expectedSeq || entry.prevHash != expectedPrevious ||
            entryHash(entry.prevHash, entry.seq, entry.t, entry.kind, entry.data) != entry.hash) {
            return entry.seq;
        }
        expectedPrevious = entry.hash;
        ++expectedSeq;
    }
    return std::nullopt;
}

} // namespace haldimere::AuditLog
