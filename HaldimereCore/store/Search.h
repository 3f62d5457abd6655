// Search over one matter: the passages chosen for a question, best first, from a bm25 list of
// the full-text index and, with an embedder, a cosine list, fused by reciprocal rank.
// MatterStore::search and MatterStore::ftsQuery are its public face.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace haldimere {

// One retrieved chunk of a matter, as shown to the model and in the citation views.
struct Passage {
    std::int64_t id = 0; // chunk row id
    std::int64_t documentID = 0;
    std::string documentName;
    std::string locator; // "p. 3" for PDF pages, "§3" for sections of other files
    std::int64_t page = 0;
    std::string text;
    std::optional<double> bm25;  // present when the chunk came from the full-text list
    std::optional<float> cosine; // present when the chunk came from the embedding list

    bool operator==(const Passage&) const = default;
};

struct SearchResult {
    std::vector<Passage> passages; // fused rank order, best first
    bool notFound = true;          // exactly when passages is empty
};

class MatterStore;

namespace Search {

// The FTS5 MATCH expression for a question and extra words; nothing when no usable word
// remains (see MatterStore::ftsQuery).
std::optional<std::string> ftsQuery(const std::string& question,
                                    const std::vector<std::string>& extra);

// The best k passages of the store's matter for the question (see MatterStore::search).
SearchResult run(const MatterStore& store, const std::string& question,
                 const std::vector<std::string>& extraTerms, std::int64_t k);

} // namespace Search

} // namespace haldimere
