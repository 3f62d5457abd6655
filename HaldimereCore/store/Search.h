// The records a matter search returns: the passages chosen for a question, best first.
// The search itself is an operation of MatterStore (declared there, built in Search.cpp).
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

} // namespace haldimere
