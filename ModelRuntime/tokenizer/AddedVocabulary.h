// Added and special tokens: found in the text before anything else touches it (leftmost match
// first, the longest among those starting at the same place), so they are never split.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ModelRuntime/tokenizer/Bpe.h"

namespace haldimere::runtime::tokenizer {

struct AddedToken {
    int id = 0;
    std::string content;
    bool singleWord = false, leftStrip = false, rightStrip = false;
    bool normalized = false, special = false;
};

// A stretch of the input: either an added token or text still to be tokenized.
struct Section {
    std::string text;
    std::optional<int> addedId;
    bool atStart = false; // begins at the very start of the input
};

class AddedVocabulary {
  public:
    // `normalize` turns the content of tokens marked normalized into the form they take in
    // normalized text.
    template <class Normalize> void build(std::vector<AddedToken> tokens, Normalize normalize) {
        tokens_ = std::move(tokens);
        for (size_t i = 0; i < tokens_.size(); ++i) {
            indexById_.try_emplace(tokens_[i].id, i);
            indexByContent_.try_emplace(tokens_[i].content, i);
            if (tokens_[i].normalized) {
                std::string content = tokens_[i].content;
                normalize(content);
                normalizedTrie_.insert(content, static_cast<int>(i));
            } else {
                rawTrie_.insert(tokens_[i].content, static_cast<int>(i));
            }
        }
    }

    const std::vector<AddedToken>& tokens() const { return tokens_; }
    const AddedToken* byId(int id) const;
    const AddedToken* byContent(std::string_view content) const;

    // Splits text sections at the raw (or, with `normalizedTokens`, the normalized) added
    // tokens; sections that already are added tokens pass through.
    void split(std::vector<Section>& sections, bool normalizedTokens) const;

  private:
    // A byte trie over token contents; node 0 is the root.
    class Trie {
      public:
        void insert(std::string_view key, int value);
        // The value and end of the longest key starting at `pos`, if any.
        std::optional<std::pair<int, size_t>> longestAt(std::string_view text, size_t pos) const;
        bool empty() const { return nodes_.size() <= 1; }

      private:
        struct Node {
            std::vector<std::pair<unsigned char, int>> children;
            int value = -1;
        };
        std::vector<Node> nodes_{1};
    };

    void splitOne(const Section& section, const Trie& trie, std::vector<Section>& out) const;

    std::vector<AddedToken> tokens_;
    std::unordered_map<int, size_t> indexById_;
    std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> indexByContent_;
    Trie rawTrie_, normalizedTrie_;
};

} // namespace haldimere::runtime::tokenizer
