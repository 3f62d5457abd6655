// The BPE model of tokenizer.json ("model"): turns one word into token ids by applying the
// ranked merges, with byte fallback or an unknown token for characters outside the vocabulary.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ModelRuntime/tokenizer/TokenModel.h"

namespace haldimere::runtime::tokenizer {

// Lets maps keyed by std::string be searched with a std::string_view.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TokenMap = std::unordered_map<std::string, int, StringHash, std::equal_to<>>;

class Bpe final : public TokenModel {
  public:
    // Builds the model from a "model" entry of type BPE and the vocabulary and merges read
    // beside it (which it takes over); throws TokenizerError for anything else.
    static std::unique_ptr<Bpe> create(const nlohmann::json& model, struct TokenizerFile& file);

    // Appends the ids of one pre-tokenized word. Safe to call from several threads.
    void encodeWord(std::string_view word, std::vector<int>& out) const override;

    std::optional<int> tokenToId(std::string_view token) const override;
    const std::string* idToToken(int id) const override;
    std::optional<std::string> unknownToken() const override { return unknownToken_; }

  private:
    Bpe() = default;
    std::vector<int> mergeWord(std::string_view word) const;

    struct Merge {
        int rank = 0;
        int result = 0;
    };
    static uint64_t pairKey(int left, int right) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) |
               static_cast<uint32_t>(right);
    }

    TokenMap vocab_;
    std::vector<const std::string*> tokens_; // by id, pointing into vocab_'s keys
    std::unordered_map<uint64_t, Merge> merges_;
    std::optional<std::string> unknownToken_;
    std::optional<int> unknownId_;
    bool fuseUnknown_ = false;
    bool byteFallback_ = false;
    bool ignoreMerges_ = false;
    std::vector<int> byteIds_; // id of "<0xHH>" per byte, -1 when absent

    // Words seen before; prompts repeat most of their words. Bounded by clearing when full.
    mutable std::mutex cacheMutex_;
    mutable std::unordered_map<std::string, std::vector<int>, StringHash, std::equal_to<>> cache_;
};

} // namespace haldimere::runtime::tokenizer
