// Pre-tokenizers of tokenizer.json ("pre_tokenizer"): split normalized text into the words that
// the BPE model encodes one at a time.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace haldimere::runtime::tokenizer {

struct Piece {
    std::string text;
    bool atStart = false; // begins at the very start of the input (matters to Metaspace)
};

class PreTokenizer {
  public:
    virtual ~PreTokenizer() = default;
    // Replaces every piece by the pieces it splits into, in order.
    virtual void split(std::vector<Piece>& pieces) const = 0;

    // Builds the pre-tokenizer a tokenizer.json entry describes; nullptr for null. Throws
    // TokenizerError for kinds this runtime does not know.
    static std::unique_ptr<PreTokenizer> fromJson(const nlohmann::json& entry);
};

} // namespace haldimere::runtime::tokenizer
