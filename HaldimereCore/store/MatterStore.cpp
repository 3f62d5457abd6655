// The matter store: the matter database's schema, its documents with their pages, chunks and
// vectors, the all-or-nothing writers that add and remove a document with its log entry, and
// the entry points of search and answering.
#include "HaldimereCore/store/MatterStore.h"

#include "HaldimereCore/answering/Answerer.h"
#include "HaldimereCore/store/Chunker.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <utility>

namespace haldimere {

namespace {

using Value = SQLiteDB::Value;

// Inserts `rowCount` rows of `columns` values each with one multi-row statement per batch, in
// order; `row(i, values)` appends row i's values. Each statement costs the full-text index a
// flush of its pending terms, so a statement per row would leave it a segment per chunk to
// merge. Values are made one batch at a time, so their copies of the text stay small.
template <typename RowValues>
void insertRows(SQLiteDB& db, const std::string& insertHead, std::size_t columns,
                std::size_t rowCount, RowValues&& row) {
    // 999 is the fewest bound parameters any SQLite build allows in one statement.
    const std::size_t rowsPerBatch = 999 / columns;
    std::vector<Value> values;
    for (std::size_t first = 0; first < rowCount; first += rowsPerBatch) {
        const std::size_t count = std::min(rowsPerBatch, rowCount - first);
        std::string placeholders = "(?";
        for (std::size_t column = 1; column < columns; ++column)
            placeholders += ",?";
        placeholders += ")";
        std::string sql = insertHead;
        values.clear();
        for (std::size_t i = 0; i < count; ++i) {
            sql += (i ? "," : "") + placeholders;
            row(first + i, values);
        }
        db.run(sql, values);
    }
}

// The schema applied on every opening; each statement leaves existing objects alone.
const std::string schema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS documents(\n"
    "  id INTEGER PRIMARY KEY, name TEXT NOT NULL, sha256 TEXT NOT NULL UNIQUE,\n"
    "  kind TEXT NOT NULL, pages INTEGER NOT NULL, added REAL NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS pages(\n"
    "  doc_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,\n"
    "  page INTEGER NOT NULL, text TEXT NOT NULL, PRIMARY KEY(doc_id, page));\n"
    "CREATE TABLE IF NOT EXISTS chunks(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  doc_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,\n"
    "  page INTEGER NOT NULL, char_start INTEGER NOT NULL, char_end INTEGER NOT NULL,\n"
    "  text TEXT NOT NULL, embedding BLOB);\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(\n"
    "  text, content='chunks', content_rowid='id', tokenize='porter unicode61');\n"
    "CREATE TRIGGER IF NOT EXISTS chunks_ai AFTER INSERT ON chunks BEGIN\n"
    "  INSERT INTO chunks_fts(rowid, text) VALUES (new.id, new.text); END;\n"
    "CREATE TRIGGER IF NOT EXISTS chunks_ad AFTER DELETE ON chunks BEGIN\n"
    "  INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.id, old.text); END;" +
    std::string(AuditLog::schema);

} // namespace

const std::set<std::string> MatterStore::stopwords = {
    "a",     "an",    "and",  "are",   "as",     "at",    "be",    "by",   "can",  "did",
    "do",    "does",  "for",  "from",  "has",    "have",  "how",   "i",    "if",   "in",
    "is",    "it",    "its",  "of",    "on",     "or",    "our",   "so",   "that", "the",
    "their", "there", "this", "to",    "was",    "we",    "were",  "what", "when", "where",
    "which", "who",   "whom", "why",   "will",   "with",  "would", "you",  "your", "me",
    "my",    "any",   "all",  "about", "should", "could", "tell",  "say",  "says", "said"};

MatterStore::MatterStore(std::string id, std::filesystem::path directory, SQLiteDB db,
                         std::shared_ptr<const Embedder> embedder)
    : id_(std::move(id)), directory_(std::move(directory)), db_(std::move(db)),
      embedder_(std::move(embedder)) {}

MatterStore& MatterStore::operator=(MatterStore&& other) noexcept {
    if (this != &other) {
        // The old store's readers close before its connection, as when a store is destroyed.
        vectorScan_ = std::move(other.vectorScan_);
        id_ = std::move(other.id_);
        directory_ = std::move(other.directory_);
        db_ = std::move(other.db_);
        embedder_ = std::move(other.embedder_);
    }
    return *this;
}

MatterStore MatterStore::open(std::string id, std::filesystem::path directory,
                              std::shared_ptr<const Embedder> embedder) {
    std::filesystem::create_directories(directory);
    SQLiteDB db = SQLiteDB::open((directory / "matter.sqlite").string());
    // With an embedder, search scans every stored vector, and a mapped file halves a scan of
    // 100,000 vectors. A read error on a mapped file is a signal, not an error, so stores without
    // vectors keep plain reads.
    if (embedder) db.exec(VectorScan::mappingPragma);
    db.exec(schema);
    return MatterStore(std::move(id), std::move(directory), std::move(db), std::move(embedder));
}

std::string MatterStore::name() const {
    try {
        const std::vector<Row> rows = db_.rows("SELECT value FROM meta WHERE key='name'");
        if (rows.empty()) return "Untitled";
        return rows.front().text("value");
    } catch (const StoreError&) {
        return "Untitled";
    }
}

MatterInfo MatterStore::info() const {
    double created = 0;
    try {
        const std::vector<Row> rows = db_.rows("SELECT value FROM meta WHERE key='created'");
        const std::string text = rows.empty() ? std::string() : rows.front().text("value");
        // The whole text must be a number; from_chars reads the C locale's form and no
        // leading white space.
        double parsed = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
            created = parsed;
        }
    } catch (const StoreError&) {
    }
    return MatterInfo{id_, name(), dateFromSeconds(created)};
}

std::vector<DocumentInfo> MatterStore::documents() const {
    std::vector<DocumentInfo> result;
    for (const Row& row : db_.rows("SELECT * FROM documents ORDER BY added")) {
        DocumentInfo document;
        document.id = row.integer("id");
        document.name = row.text("name");
        document.sha256 = row.text("sha256");
        document.kind = kindFromRawValue(row.text("kind")).value_or(IngestedDocument::Kind::text);
        document.pages = row.integer("pages");
        document.added = dateFromSeconds(row.real("added"));
        result.push_back(std::move(document));
    }
    return result;
}

MatterStore::AddResult MatterStore::add(const IngestedDocument& document) {
    if (!db_.rows("SELECT id FROM documents WHERE sha256=?", {Value::text(document.sha256)})
             .empty()) {
        return AddResult::alreadyHere();
    }

    // The chunks' text stays in the document's pages until each batch of rows is written, so a
    // large document is not held twice over.
    const std::vector<ChunkView> chunks =
        Chunker::chunkViews(document.pages, Chunker::size, Chunker::overlap);
    // Vectors are computed before the transaction so the write lock is not held meanwhile.
    std::vector<Value> vectors;
    vectors.reserve(chunks.size());
    for (const ChunkView& chunk : chunks) {
        std::optional<std::vector<float>> vector;
        try {
            if (embedder_) vector = embedder_->embed(std::string(chunk.text));
        } catch (const std::exception&) {
            // A failing embedder costs the chunk its vector, not the document its place.
        }
        vectors.push_back(vector ? Value::blob(Vectors::encode(*vector)) : Value::null());
    }

    std::int64_t highestPage = 0;
    for (const PageText& page : document.pages) {
        highestPage = std::max<std::int64_t>(highestPage, page.page);
    }
    const auto pageCount = static_cast<std::int64_t>(document.pages.size());

    db_.writeTransaction([&] {
        const std::int64_t documentID =
            db_.run("INSERT INTO documents(name,sha256,kind,pages,added) VALUES(?,?,?,?,?)",
                    {Value::text(document.name), Value::text(document.sha256),
                     Value::text(std::string(rawValue(document.kind))),
                     Value::integer(std::max(highestPage, pageCount)),
                     Value::real(secondsSince1970(currentDate()))});
        insertRows(db_, "INSERT INTO pages(doc_id,page,text) VALUES", 3, document.pages.size(),
                   [&](std::size_t i, std::vector<Value>& values) {
                       const PageText& page = document.pages[i];
                       values.insert(values.end(),
                                     {Value::integer(documentID), Value::integer(page.page),
                                      Value::text(page.text)});
                   });
        insertRows(db_, "INSERT INTO chunks(doc_id,page,char_start,char_end,text,embedding) VALUES",
                   6, chunks.size(), [&](std::size_t i, std::vector<Value>& values) {
                       const ChunkView& chunk = chunks[i];
                       values.insert(values.end(),
                                     {Value::integer(documentID), Value::integer(chunk.page),
                                      Value::integer(chunk.charStart),
                                      Value::integer(chunk.charEnd),
                                      Value::text(std::string(chunk.text)), vectors[i]});
                   });
        AuditLog::append(db_, "doc_added",
                         {{"name", document.name},
                          {"sha256", document.sha256},
                          {"pages", pageCount},
                          {"chunks", chunks.size()},
                          {"pagesWithoutText", document.pagesWithoutText}},
                         currentDate());
    });
    return AddResult::added(static_cast<std::int64_t>(chunks.size()));
}

void MatterStore::remove(std::int64_t documentID) {
    const std::vector<DocumentInfo> all = documents();
    const auto found = std::find_if(all.begin(), all.end(), [&](const DocumentInfo& document) {
        return document.id == documentID;
    });
    if (found == all.end()) return;

    db_.writeTransaction([&] {
        db_.run("DELETE FROM chunks WHERE doc_id=?", {Value::integer(documentID)});
        db_.run("DELETE FROM documents WHERE id=?", {Value::integer(documentID)});
        AuditLog::append(db_, "doc_removed", {{"name", found->name}, {"sha256", found->sha256}},
                         currentDate());
    });
}

std::optional<std::string> MatterStore::pageText(std::int64_t documentID, std::int64_t page) const {
    const std::vector<Row> rows = db_.rows("SELECT text FROM pages WHERE doc_id=? AND page=?",
                                           {Value::integer(documentID), Value::integer(page)});
    if (rows.empty()) return std::nullopt;
    return rows.front().text("text");
}

std::vector<LogEntry> MatterStore::log() const {
    return AuditLog::entries(db_);
}

LogEntry MatterStore::record(const std::string& kind, const nlohmann::json& data) {
    LogEntry entry;
    db_.writeTransaction([&] { entry = AuditLog::append(db_, kind, data, currentDate()); });
    return entry;
}

std::optional<std::string> MatterStore::ftsQuery(const std::string& question,
                                                 const std::vector<std::string>& extra) {
    return Search::ftsQuery(question, extra);
}

SearchResult MatterStore::search(const std::string& question,
                                 const std::vector<std::string>& extraTerms, std::int64_t k) const {
    return Search::run(*this, question, extraTerms, k);
}

Answer MatterStore::ask(const std::string& question, Generator& generator,
                        const TokenCallback& onToken) {
    return Answerer::ask(*this, question, generator, onToken);
}

} // namespace haldimere
