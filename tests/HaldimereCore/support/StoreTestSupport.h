// Helpers for the storage tests: made-up documents, counts of what a document leaves behind, and
// a small deterministic embedder so the store's paths with vectors run without a real model.
#pragma once

#include "HaldimereCore/documents/Ingest.h"
#include "HaldimereCore/store/Embedder.h"
#include "HaldimereCore/store/SQLite.h"
#include "ScratchFolder.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace haldimere::storetest {

// The component's scratch folder, with "/" to name an entry in it.
class ScratchFolder : public haldimere::testing::ScratchFolder {
  public:
    std::filesystem::path operator/(const std::string& name) const { return path() / name; }
};

// Maps a text to a fixed-length vector of its lower-cased letter counts. A text that contains
// "[no vector]" gets none, one that contains "[empty vector]" gets an empty vector.
class LetterCountEmbedder : public Embedder {
  public:
    static constexpr std::size_t dimensions = 26;

    std::string id() const override { return "letter-count-r1"; }
    std::optional<std::vector<float>> embed(const std::string& text) const override;
};

// A read document with the given pages; its fingerprint is derived from its name and text, so
// documents that differ in either are different files.
IngestedDocument makeDocument(const std::string& name, std::vector<PageText> pages,
                              IngestedDocument::Kind kind = IngestedDocument::Kind::text,
                              std::vector<int> pagesWithoutText = {});

// The single number a "SELECT count(*) AS n ..." query returns.
std::int64_t count(const SQLiteDB& db, const std::string& sql,
                   const std::vector<SQLiteDB::Value>& values = {});

// Every trace a document can leave in a matter, so a failed write can be shown to have left
// none: rows of documents, pages, chunks and the log, and full-text matches of `word`.
struct Traces {
    std::int64_t documents, pages, chunks, indexed, log;
    bool operator==(const Traces&) const = default;
};
Traces traces(const SQLiteDB& db, const std::string& word);

// A page of `length` characters made of short sentences, so the chunker finds natural cuts.
std::string proseOfLength(std::size_t length, const std::string& word = "lorem");

} // namespace haldimere::storetest
