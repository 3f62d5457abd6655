// Made-up documents, trace counts and the letter-count embedder used by the storage tests.
#include "StoreTestSupport.h"

namespace haldimere::storetest {

// The markers are checked in order, so a text containing both "[no vector]" and "[empty vector]"
// gets no vector. Upper and lower case share a slot: "Ab a" gives counts[0] = 2 and counts[1] = 1.
// Digits, punctuation and non-ASCII bytes are not counted.
std::optional<std::vector<float>> LetterCountEmbedder::embed(const std::string& text) const {
    if (text.find("[no vector]") != std::string::npos) return std::nullopt;
    if (text.find("[empty vector]") != std::string::npos) return std::vector<float>{};
    std::vector<float> counts(dimensions, 0.0f);
    for (const char c : text) {
        if (c >= 'a' && c <= 'z') counts[c - 'a'] += 1;
        if (c >= 'A' && c <= 'Z') counts[c - 'A'] += 1;
    }
    return counts;
}

IngestedDocument makeDocument(const std::string& name, std::vector<PageText> pages,
                              IngestedDocument::Kind kind, std::vector<int> pagesWithoutText) {
    // The hashed content is the name, then a newline, the page number and the text for each page.
    // For example, "a.txt" with page 1 "x" hashes "a.txt\n1x". Renumbering a page therefore
    // changes the fingerprint too.
    std::string content = name;
    for (const PageText& page : pages)
        content += "\n" + std::to_string(page.page) + page.text;
    IngestedDocument document;
    document.name = name;
    document.sha256 = Ingest::sha256(content);
    document.kind = kind;
    document.pages = std::move(pages);
    document.pagesWithoutText = std::move(pagesWithoutText);
    return document;
}

std::int64_t count(const SQLiteDB& db, const std::string& sql,
                   const std::vector<SQLiteDB::Value>& values) {
    // count(*) always yields exactly one row, so front() is safe here. The query must name its
    // column n.
    return db.rows(sql, values).front().integer("n");
}

Traces traces(const SQLiteDB& db, const std::string& word) {
    // The counts are listed in the order of the Traces fields: documents, pages, chunks, indexed
    // and log.
    return {count(db, "SELECT count(*) AS n FROM documents"),
            count(db, "SELECT count(*) AS n FROM pages"),
            count(db, "SELECT count(*) AS n FROM chunks"),
            count(db, "SELECT count(*) AS n FROM chunks_fts WHERE chunks_fts MATCH ?",
                  {SQLiteDB::Value::text(word)}),
            count(db, "SELECT count(*) AS n FROM log")};
}

std::string proseOfLength(std::size_t length, const std::string& word) {
    std::string text;
    while (text.size() < length)
        text += word + " ipsum dolor sit amet. ";
    // The final sentence is cut mid-word to hit the length exactly. A length of 0 gives an empty
    // string.
    text.resize(length);
    return text;
}

} // namespace haldimere::storetest
