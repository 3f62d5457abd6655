// Citation checking and grounding: turns a model's raw reply into sentences that each cite a
// passage which plausibly supports them, counting what was dropped or moved on the way.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace haldimere {

// One sentence of an answer with the passage numbers (counted from 1) it cites, ascending and
// distinct. Right after checking the list may be empty; grounding fills or drops such sentences.
struct CitedSentence {
    std::string text;
    std::vector<std::int64_t> citations;

    bool operator==(const CitedSentence&) const = default;
};

// The checked (and later grounded) sentences of one reply with the counts of what was removed.
struct CheckedAnswer {
    std::vector<CitedSentence> sentences;
    std::int64_t droppedUncited = 0;
    std::int64_t droppedUnsupported = 0;
    std::int64_t moved = 0;

    // The sentences' texts joined with one space.
    std::string text() const;
    // Every passage number cited by any sentence, ascending, each once.
    std::vector<std::int64_t> citedPassages() const;
    bool isNotFound() const { return sentences.empty(); }

    bool operator==(const CheckedAnswer&) const = default;
};

// Stateless functions over reply text. All of them are pure and never fail.
namespace Citations {

// The reply the model is told to give when the passages hold no answer.
inline constexpr const char* notFound = "Not found in these documents.";

// Removes reasoning text: everything outside a channelled reply's final channel, and thinking
// blocks.
std::string stripThinking(const std::string& text);

// First pass: drops uncited sentences and citation numbers that name no passage.
CheckedAnswer check(const std::string& reply, std::int64_t passageCount);

// Second pass: keeps a citation only when the cited passage holds the sentence's figures and
// enough of its keywords; otherwise moves the sentence to the best passage or drops it.
CheckedAnswer ground(const CheckedAnswer& answer, const std::vector<std::string>& passages);

// Building blocks of the two passes, exposed for the library's own use and its tests.
std::vector<std::int64_t> cited(const std::string& text);
std::vector<std::string> sentences(const std::string& text);
std::set<std::string> figures(const std::string& text);
std::set<std::string> keywords(const std::string& text);
std::string retag(const std::string& text, const std::vector<std::int64_t>& numbers);

} // namespace Citations

} // namespace haldimere
