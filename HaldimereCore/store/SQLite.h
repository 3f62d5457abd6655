// The thin layer through which every database of the system is reached: one SQLite connection
// per SQLiteDB, literal SQL with "?" placeholders, values in and rows out, StoreError on failure.
#pragma once

#include "HaldimereCore/store/StoreError.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace haldimere {

struct Row;
class RowInPlace;

// Owns one connection. Opened in full-mutex mode, so one SQLiteDB may be used from any thread;
// every statement is prepared, run and finalized within a single call.
class SQLiteDB {
  public:
    using Blob = std::vector<std::uint8_t>;
    struct Null {
        bool operator==(const Null&) const = default;
    };

    // A bound parameter or a read column. Text and blobs are bound and read with their byte
    // counts, so a NUL inside them is kept.
    struct Value {
        enum class Type { integer, real, text, blob, null };
        std::variant<std::int64_t, double, std::string, Blob, Null> storage = Null{};

        static Value integer(std::int64_t v) { return Value{v}; }
        static Value real(double v) { return Value{v}; }
        static Value text(std::string v) { return Value{std::move(v)}; }
        static Value blob(Blob v) { return Value{std::move(v)}; }
        static Value null() { return Value{}; }

        Type type() const { return static_cast<Type>(storage.index()); }
        bool isNull() const { return type() == Type::null; }
        // The payload when the value is of that case, else nullptr.
        const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&storage); }
        const double* asReal() const { return std::get_if<double>(&storage); }
        const std::string* asText() const { return std::get_if<std::string>(&storage); }
        const Blob* asBlob() const { return std::get_if<Blob>(&storage); }

        bool operator==(const Value&) const = default;
    };

    // How long a statement waits for another connection's lock before it fails as busy.
    static constexpr int busyTimeoutMilliseconds = 10000;

    // Opens or creates the database file, then switches on write-ahead logging and foreign keys.
    static SQLiteDB open(const std::string& path);
    // Opens a second connection to this connection's database file that can only read: it
    // takes no write lock and changes nothing in the file, so it may read beside this one.
    SQLiteDB openReader() const;

    SQLiteDB(SQLiteDB&& other) noexcept;
    SQLiteDB& operator=(SQLiteDB&& other) noexcept;
    SQLiteDB(const SQLiteDB&) = delete;
    SQLiteDB& operator=(const SQLiteDB&) = delete;
    ~SQLiteDB();

    // Runs every statement of a script, discarding result rows. Statements before a failing
    // one keep their effect.
    void exec(const std::string& sql);
    // Runs the first statement of the text to completion and returns its rows in order. Every
    // placeholder takes one value, in order; a missing or extra value is a StoreError.
    std::vector<Row> rows(const std::string& sql, const std::vector<Value>& values = {}) const;
    // The same, handing each row to `visit` as it is read instead of keeping them all; the
    // connection stays locked meanwhile, so `visit` must not use it.
    void eachRow(const std::string& sql, const std::vector<Value>& values,
                 const std::function<void(Row&)>& visit) const;
    // The same again, but each row is read where SQLite holds it, by column position, without
    // building a Row: for scans over many rows whose columns are mostly thrown away.
    void eachRowInPlace(const std::string& sql, const std::vector<Value>& values,
                        const std::function<void(const RowInPlace&)>& visit) const;
    // Steps a writing statement once; returns the connection's last inserted row id.
    std::int64_t run(const std::string& sql, const std::vector<Value>& values = {});
    // Runs `write` between "BEGIN IMMEDIATE" and "COMMIT", holding the write lock throughout.
    // When `write` or the commit throws, the transaction is rolled back and the error passes on
    // unchanged, so nothing of the write stays. Every writer of the system goes through here.
    void writeTransaction(const std::function<void()>& write);

  private:
    explicit SQLiteDB(sqlite3* handle) : db_(handle) {}
    struct Statement;
    Statement prepare(const std::string& sql, const std::vector<Value>& values) const;
    StoreError lastError() const;

    sqlite3* db_ = nullptr;
};

// One result row: each column's value by its name. A name that occurs twice holds the later
// column. Readers choose their own meaning for a missing column or an unexpected type; the
// helpers cover the common rule.
struct Row {
    std::map<std::string, SQLiteDB::Value> v;

    // The column's value, or nullptr when the row has no such column.
    const SQLiteDB::Value* find(const std::string& column) const;
    // An integer column, else 0.
    std::int64_t integer(const std::string& column) const;
    // A real column, or an integer column converted, else 0.
    double real(const std::string& column) const;
    // A text column, else the empty string.
    std::string text(const std::string& column) const;
};

// The current row of a statement being stepped, valid only while its visit runs: columns by
// position, blobs as views of SQLite's own buffer.
class RowInPlace {
  public:
    explicit RowInPlace(sqlite3_stmt* statement) : statement_(statement) {}
    // An integer column, else 0.
    std::int64_t integer(int column) const;
    // The bytes of a blob column (empty for a zero-length blob); nothing for any other type.
    std::optional<std::span<const std::uint8_t>> blob(int column) const;

  private:
    sqlite3_stmt* statement_;
};

} // namespace haldimere
