// The SQLite access layer: opening a connection, running scripts, queries and single writes
// through the SQLite C interface, and turning every failure into a StoreError.
#include "HaldimereCore/store/SQLite.h"

#include <sqlite3.h>

#include <utility>

namespace haldimere {

// A prepared statement that is finalized when it goes out of scope, so no path (a failed step,
// an exception while building a row) leaves one open.
struct SQLiteDB::Statement {
    sqlite3_stmt* handle = nullptr;
    explicit Statement(sqlite3_stmt* h) : handle(h) {}
    Statement(Statement&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement() { sqlite3_finalize(handle); }
};

// Holds the connection's own mutex across several calls. Full-mutex mode serializes single calls
// only; a step and the error message or row id read after it must not be split by another
// thread's statement on the same connection.
class ConnectionLock {
  public:
    explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) {
        sqlite3_mutex_enter(mutex_);
    }
    ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

  private:
    sqlite3_mutex* mutex_;
};

SQLiteDB SQLiteDB::open(const std::string& path) {
    sqlite3* handle = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    // Even a failed open may hand back a handle; the object owns and closes it either way.
    SQLiteDB db(handle);
    if (rc != SQLITE_OK) {
        throw StoreError::sqlite(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    }
    // Several connections share a matter (a background import or question beside the views'
    // own reads and the export's log entry), and the last one to close checkpoints under an
    // exclusive lock: a connection waits for another's lock instead of failing at once.
    sqlite3_busy_timeout(handle, busyTimeoutMilliseconds);
    db.exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
    return db;
}

SQLiteDB SQLiteDB::openReader() const {
    // The full path SQLite resolved when this connection opened, so both reach the same file.
    const char* file = sqlite3_db_filename(db_, "main");
    if (!file || !*file) throw StoreError::sqlite("the database has no file to read beside it");
    sqlite3* handle = nullptr;
    const int rc =
        sqlite3_open_v2(file, &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    SQLiteDB db(handle);
    if (rc != SQLITE_OK) {
        throw StoreError::sqlite(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    }
    sqlite3_busy_timeout(handle, busyTimeoutMilliseconds);
    return db;
}

SQLiteDB::SQLiteDB(SQLiteDB&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SQLiteDB& SQLiteDB::operator=(SQLiteDB&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

SQLiteDB::~SQLiteDB() {
    sqlite3_close_v2(db_);
}

StoreError SQLiteDB::lastError() const {
    return StoreError::sqlite(sqlite3_errmsg(db_));
}

void SQLiteDB::exec(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : "unknown";
        sqlite3_free(error);
        throw StoreError::sqlite(message);
    }
}

SQLiteDB::Statement SQLiteDB::prepare(const std::string& sql,
                                      const std::vector<Value>& values) const {
    sqlite3_stmt* handle = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &handle, nullptr) != SQLITE_OK) {
        sqlite3_finalize(handle);
        throw lastError();
    }
    Statement statement(handle);
    // A placeholder left without a value would run as NULL.
    if (values.size() < static_cast<std::size_t>(sqlite3_bind_parameter_count(handle)))
        throw StoreError::sqlite("a value is missing for a placeholder of the statement");
    // Text and blobs are bound with their byte counts, so a NUL inside a text is kept rather than
    // ending it. They are not copied: the statement is finalized before the call that made it
    // returns, while the caller's values are still alive, and a large page is not held twice.
    int position = 1;
    for (const Value& value : values) {
        int rc = SQLITE_OK;
        switch (value.type()) {
        case Value::Type::integer:
            rc = sqlite3_bind_int64(handle, position, *value.asInteger());
            break;
        case Value::Type::real:
            rc = sqlite3_bind_double(handle, position, *value.asReal());
            break;
        case Value::Type::text: {
            const std::string& text = *value.asText();
            rc = sqlite3_bind_text64(handle, position, text.data(), text.size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
            break;
        }
        case Value::Type::blob: {
            // A non-null pointer keeps an empty buffer a zero-length blob rather than NULL.
            static const std::uint8_t empty = 0;
            const Blob& blob = *value.asBlob();
            rc = sqlite3_bind_blob64(handle, position, blob.empty() ? &empty : blob.data(),
                                     blob.size(), SQLITE_STATIC);
            break;
        }
        case Value::Type::null:
            rc = sqlite3_bind_null(handle, position);
            break;
        }
        // A value without a placeholder, or one too large for SQLite, must not be dropped
        // silently: the statement would run with NULL in its place.
        if (rc != SQLITE_OK) throw lastError();
        ++position;
    }
    return statement;
}

std::vector<Row> SQLiteDB::rows(const std::string& sql, const std::vector<Value>& values) const {
    std::vector<Row> result;
    eachRow(sql, values, [&](Row& row) { result.push_back(std::move(row)); });
    return result;
}

void SQLiteDB::eachRow(const std::string& sql, const std::vector<Value>& values,
                       const std::function<void(Row&)>& visit) const {
    const ConnectionLock lock(db_);
    Statement statement = prepare(sql, values);
    sqlite3_stmt* handle = statement.handle;
    int rc;
    while ((rc = sqlite3_step(handle)) == SQLITE_ROW) {
        Row row;
        const int columns = sqlite3_column_count(handle);
        for (int i = 0; i < columns; ++i) {
            Value value;
            switch (sqlite3_column_type(handle, i)) {
            case SQLITE_INTEGER:
                value = Value::integer(sqlite3_column_int64(handle, i));
                break;
            case SQLITE_FLOAT:
                value = Value::real(sqlite3_column_double(handle, i));
                break;
            case SQLITE_TEXT: {
                // By its byte count: a text may hold NUL characters.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, i));
                const int count = sqlite3_column_bytes(handle, i);
                value = Value::text(text ? std::string(text, static_cast<std::size_t>(count))
                                         : std::string());
                break;
            }
            case SQLITE_BLOB: {
                const auto* bytes =
                    static_cast<const std::uint8_t*>(sqlite3_column_blob(handle, i));
                const int count = sqlite3_column_bytes(handle, i);
                value = Value::blob(count > 0 ? Blob(bytes, bytes + count) : Blob{});
                break;
            }
            default:
                break;
            }
            row.v[sqlite3_column_name(handle, i)] = std::move(value);
        }
        visit(row);
    }
    if (rc != SQLITE_DONE) {
        throw lastError();
    }
}

void SQLiteDB::eachRowInPlace(const std::string& sql, const std::vector<Value>& values,
                              const std::function<void(const RowInPlace&)>& visit) const {
    const ConnectionLock lock(db_);
    Statement statement = prepare(sql, values);
    const RowInPlace row(statement.handle);
    int rc;
    while ((rc = sqlite3_step(statement.handle)) == SQLITE_ROW)
        visit(row);
    if (rc != SQLITE_DONE) {
        throw lastError();
    }
}

std::int64_t RowInPlace::integer(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_INTEGER
               ? sqlite3_column_int64(statement_, column)
               : 0;
}

std::optional<std::span<const std::uint8_t>> RowInPlace::blob(int column) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_BLOB) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int count = sqlite3_column_bytes(statement_, column);
    if (!bytes || count <= 0) return std::span<const std::uint8_t>();
    return std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(count));
}

std::int64_t SQLiteDB::run(const std::string& sql, const std::vector<Value>& values) {
    const ConnectionLock lock(db_);
    Statement statement = prepare(sql, values);
    const int rc = sqlite3_step(statement.handle);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        throw lastError();
    }
    return sqlite3_last_insert_rowid(db_);
}

void SQLiteDB::writeTransaction(const std::function<void()>& write) {
    exec("BEGIN IMMEDIATE");
    try {
        write();
        exec("COMMIT");
    } catch (...) {
        // Any error at all leaves the transaction; a failing rollback is ignored, as the
        // original error is the one the user needs. The error itself passes on untouched.
        try {
            exec("ROLLBACK");
        } catch (const StoreError&) {
        }
        throw;
    }
}

const SQLiteDB::Value* Row::find(const std::string& column) const {
    const auto it = v.find(column);
    return it == v.end() ? nullptr : &it->second;
}

std::int64_t Row::integer(const std::string& column) const {
    const SQLiteDB::Value* value = find(column);
    const std::int64_t* integer = value ? value->asInteger() : nullptr;
    return integer ? *integer : 0;
}

double Row::real(const std::string& column) const {
    const SQLiteDB::Value* value = find(column);
    if (!value) return 0;
    if (const double* real = value->asReal()) return *real;
    if (const std::int64_t* integer = value->asInteger()) return static_cast<double>(*integer);
    return 0;
}

std::string Row::text(const std::string& column) const {
    const SQLiteDB::Value* value = find(column);
    const std::string* text = value ? value->asText() : nullptr;
    return text ? *text : std::string();
}

} // namespace haldimere
