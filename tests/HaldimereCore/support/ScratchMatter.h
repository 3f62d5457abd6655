// A throw-away matter for search and answering tests: a store in a fresh temporary folder,
// documents made from literal page texts, and an embedder that answers from a table.
#pragma once

#include "HaldimereCore/store/MatterStore.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace haldimere::testing {

// Vectors by exact text; any other text has none. Records what it was asked.
class TableEmbedder : public Embedder {
  public:
    explicit TableEmbedder(std::map<std::string, std::vector<float>> table)
        : table_(std::move(table)) {}
    std::string id() const override { return "table-embedder"; }
    std::optional<std::vector<float>> embed(const std::string& text) const override {
        std::lock_guard lock(mutex_);
        asked_.push_back(text);
        auto found = table_.find(text);
        if (found == table_.end()) return std::nullopt;
        return found->second;
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    std::map<std::string, std::vector<float>> table_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> asked_; // guarded by mutex_
};

class ScratchMatter {
  public:
    explicit ScratchMatter(std::shared_ptr<const Embedder> embedder = nullptr)
        : store_(MatterStore::open("scratch", folder_ / "matter", std::move(embedder))) {}
    ScratchMatter(const ScratchMatter&) = delete;
    ScratchMatter& operator=(const ScratchMatter&) = delete;

    MatterStore& store() { return store_; }

    // Adds a document whose pages (numbered from 1) hold the given texts; returns its id.
    std::int64_t add(const std::string& name, IngestedDocument::Kind kind,
                     const std::vector<std::string>& pages) {
        IngestedDocument document;
        document.name = name;
        const std::string serial = std::to_string(++added_);
        document.sha256 = std::string(64 - serial.size(), 'a') + serial;
        document.kind = kind;
        for (std::size_t i = 0; i < pages.size(); ++i)
            document.pages.push_back({int(i + 1), pages[i]});
        store_.add(document);
        return store_.documents().back().id;
    }

    // Inserts one chunk row directly, for embeddings that adding a document cannot make.
    std::int64_t insertChunk(std::int64_t documentID, const std::string& text,
                             SQLiteDB::Value embedding) {
        return store_.db().run("INSERT INTO chunks(doc_id,page,char_start,char_end,text,embedding) "
                               "VALUES(?,?,?,?,?,?)",
                               {SQLiteDB::Value::integer(documentID), SQLiteDB::Value::integer(1),
                                SQLiteDB::Value::integer(0),
                                SQLiteDB::Value::integer(std::int64_t(text.size())),
                                SQLiteDB::Value::text(text), embedding});
    }

    std::int64_t chunkID(const std::string& text) {
        auto rows =
            store_.db().rows("SELECT id FROM chunks WHERE text=?", {SQLiteDB::Value::text(text)});
        EXPECT_EQ(rows.size(), 1u) << text;
        return rows.empty() ? 0 : rows.front().integer("id");
    }

  private:
    storetest::ScratchFolder folder_;
    MatterStore store_;
    int added_ = 0;
};

} // namespace haldimere::testing
