// One matter's database ("matter.sqlite" in the matter's folder): its documents with their page
// text, chunks, optional vectors and full-text index, and its activity log.
#pragma once

#include "HaldimereCore/answering/Answer.h"
#include "HaldimereCore/answering/Generator.h"
#include "HaldimereCore/documents/Ingest.h"
#include "HaldimereCore/store/AuditLog.h"
#include "HaldimereCore/store/DocumentInfo.h"
#include "HaldimereCore/store/Embedder.h"
#include "HaldimereCore/store/MatterInfo.h"
#include "HaldimereCore/store/SQLite.h"
#include "HaldimereCore/store/Search.h"
#include "HaldimereCore/store/VectorScan.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace haldimere {

// An open connection to one matter. Every operation reads the database afresh, so several
// stores on one matter see each other's committed changes. Every writer holds SQLite's write
// lock from "BEGIN IMMEDIATE" to "COMMIT" or "ROLLBACK"; on failure nothing it wrote stays, log
// entry included.
class MatterStore {
  public:
    struct AddResult {
        enum class Outcome { added, alreadyHere };
        Outcome outcome = Outcome::added;
        std::int64_t chunks = 0; // chunks stored, when added

        static AddResult added(std::int64_t chunks) { return {Outcome::added, chunks}; }
        static AddResult alreadyHere() { return {Outcome::alreadyHere, 0}; }
        bool operator==(const AddResult&) const = default;
    };

    // Creates the folder when missing, opens or creates "matter.sqlite" in it and applies the
    // schema. Stores are made by MatterLibrary; a failed folder creation throws the file
    // system's error.
    static MatterStore open(std::string id, std::filesystem::path directory,
                            std::shared_ptr<const Embedder> embedder);

    MatterStore(MatterStore&&) noexcept = default;
    MatterStore& operator=(MatterStore&& other) noexcept;
    MatterStore(const MatterStore&) = delete;
    MatterStore& operator=(const MatterStore&) = delete;

    const std::string& id() const { return id_; }
    const std::filesystem::path& directory() const { return directory_; }

    // The matter's name; "Untitled" when it cannot be read. Never fails.
    std::string name() const;
    // Identifier, name and creation time (the start of 1970 when unreadable). Never fails.
    MatterInfo info() const;
    // Oldest first.
    std::vector<DocumentInfo> documents() const;

    // Stores a read document with its pages, chunks and vectors, and logs "doc_added", all in
    // one transaction. A document whose fingerprint is already here is refused unwritten.
    AddResult add(const IngestedDocument& document);
    // Deletes a document with its pages and chunks and logs "doc_removed", in one transaction.
    // An unknown identifier does nothing.
    void remove(std::int64_t documentID);
    // The stored text of a page or section; nothing when that page was not stored.
    std::optional<std::string> pageText(std::int64_t documentID, std::int64_t page) const;

    // Searching (the search itself is in store/Search.h): the passages per question, the lowest
    // cosine similarity the embedding pass keeps, and the words left out of full-text queries.
    static constexpr std::int64_t topK = 6;
    static constexpr float minCosine = 0.42f;
    static const std::set<std::string> stopwords;
    // The FTS5 MATCH expression for a question and extra words; nothing when no usable word
    // remains.
    static std::optional<std::string> ftsQuery(const std::string& question,
                                               const std::vector<std::string>& extra);
    // The best k passages for the question (already trimmed) by reciprocal-rank fusion of the
    // bm25 list and, with an embedder, the cosine list. Reads only; throws StoreError.
    SearchResult search(const std::string& question, const std::vector<std::string>& extraTerms,
                        std::int64_t k) const;

    // Answers a question through the generator on the caller's thread (the answering road is in
    // answering/Answerer.h): keyword call, search, "asked", answer call, citation checks,
    // "answered". Throws StoreError or the generator's error.
    Answer ask(const std::string& question, Generator& generator, const TokenCallback& onToken);

    std::vector<LogEntry> log() const;
    // Appends an entry of any kind, stamped with the current time, in a transaction of its own.
    LogEntry record(const std::string& kind, const nlohmann::json& data);

    // For the core library's own operations on this matter.
    SQLiteDB& db() { return db_; }
    const SQLiteDB& db() const { return db_; }
    const Embedder* embedder() const { return embedder_.get(); }
    // The cosine pass over this store's vectors. Searching reads only, but the pass keeps the
    // read-only connections it opens for the next search.
    VectorScan& vectorScan() const { return *vectorScan_; }

  private:
    MatterStore(std::string id, std::filesystem::path directory, SQLiteDB db,
                std::shared_ptr<const Embedder> embedder);

    std::string id_;
    std::filesystem::path directory_;
    SQLiteDB db_;
    std::shared_ptr<const Embedder> embedder_;
    // Declared after db_, so its connections close before the store's own.
    std::unique_ptr<VectorScan> vectorScan_ = std::make_unique<VectorScan>();
};

} // namespace haldimere
