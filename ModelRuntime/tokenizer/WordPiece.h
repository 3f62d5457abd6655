// The WordPiece model of tokenizer.json (BERT's): each word becomes the longest vocabulary entry
// that starts it, then the longest continuation entry (with the "##" prefix) that follows, and
// so on; a word that cannot be covered this way, or that is too long, is one unknown token.
#pragma once

#include "ModelRuntime/tokenizer/Bpe.h"
#include "ModelRuntime/tokenizer/TokenModel.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace haldimere::runtime::tokenizer {

struct TokenizerFile;

class WordPiece final : public TokenModel {
  public:
    // Builds the model from a "model" entry of type WordPiece and the vocabulary read beside it
    // (which it takes over); throws TokenizerError when the entry is malformed or its unknown
    // token is not in the vocabulary.
    static std::unique_ptr<WordPiece> create(const nlohmann::json& model, TokenizerFile& file);

    void encodeWord(std::string_view word, std::vector<int>& out) const override;
    std::optional<int> tokenToId(std::string_view token) const override;
    const std::string* idToToken(int id) const override;
    std::optional<std::string> unknownToken() const override { return unknownToken_; }

  private:
    WordPiece() = default;

    TokenMap vocab_;
    std::vector<const std::string*> tokens_; // by id, pointing into vocab_'s keys
    std::string unknownToken_;
    int unknownId_ = 0;
    std::string continuingPrefix_;
    size_t maxCharactersPerWord_ = 100;
};

} // namespace haldimere::runtime::tokenizer
