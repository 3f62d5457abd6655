// The "model" step of tokenizer.json, whatever its kind (BPE, WordPiece): turns one pre-tokenized
// word into ids and maps single tokens to ids and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace haldimere::runtime::tokenizer {

class TokenModel {
  public:
    virtual ~TokenModel() = default;

    // Appends the ids of one pre-tokenized word. Safe to call from several threads.
    virtual void encodeWord(std::string_view word, std::vector<int>& out) const = 0;

    virtual std::optional<int> tokenToId(std::string_view token) const = 0;
    // nullptr when the id is not in the vocabulary.
    virtual const std::string* idToToken(int id) const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
};

} // namespace haldimere::runtime::tokenizer
