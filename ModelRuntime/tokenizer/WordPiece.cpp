// The WordPiece model: greedy longest-match-first over the vocabulary, in whole code points.
#include "ModelRuntime/tokenizer/WordPiece.h"

#include "ModelRuntime/tokenizer/Tokenizer.h"
#include "ModelRuntime/tokenizer/TokenizerFile.h"
#include "ModelRuntime/tokenizer/Utf8.h"

#include <algorithm>

namespace haldimere::runtime::tokenizer {

std::unique_ptr<WordPiece> WordPiece::create(const nlohmann::json& model, TokenizerFile& file) {
    // The reader leaves null where it took the vocabulary out.
    if (!model.contains("vocab") || !model["vocab"].is_null() || file.vocab.empty())
        throw TokenizerError(
            "The model's tokenizer files are damaged: the vocabulary is missing or malformed.");
    std::unique_ptr<WordPiece> wordPiece(new WordPiece());
    wordPiece->unknownToken_ = model.value("unk_token", std::string("[UNK]"));
    wordPiece->continuingPrefix_ = model.value("continuing_subword_prefix", std::string("##"));
    const int64_t longest = model.value("max_input_chars_per_word", int64_t{100});
    // A negative limit is clamped to 0, which makes every non-empty word unknown.
    wordPiece->maxCharactersPerWord_ = static_cast<size_t>(std::max<int64_t>(0, longest));

    int maxId = -1;
    wordPiece->vocab_.reserve(file.vocab.size());
    for (auto& [token, id] : file.vocab) {
        // Bounding ids also bounds the id table built below to at most ten million and one
        // entries.
        if (id < 0 || id > 10'000'000)
            throw TokenizerError("The model's tokenizer files are damaged: a token id is absurd.");
        maxId = std::max(maxId, id);
        wordPiece->vocab_.emplace(std::move(token), id);
    }
    // The keys have been moved into vocab_, so the list is released.
    file.vocab = {};
    // Slots for ids that no token uses stay null, and idToToken returns null for them.
    wordPiece->tokens_.assign(static_cast<size_t>(maxId + 1), nullptr);
    for (const auto& [token, id] : wordPiece->vocab_)
        wordPiece->tokens_[static_cast<size_t>(id)] = &token;

    // The unknown id must exist, because encodeWord emits it for any word it cannot cover.
    const auto unknown = wordPiece->vocab_.find(std::string_view(wordPiece->unknownToken_));
    if (unknown == wordPiece->vocab_.end())
        throw TokenizerError("This model's tokenizer does not have its unknown token " +
                             wordPiece->unknownToken_ + " in its vocabulary.");
    wordPiece->unknownId_ = unknown->second;
    return wordPiece;
}

void WordPiece::encodeWord(std::string_view word, std::vector<int>& out) const {
    if (word.empty()) return;
    // Code point boundaries: pieces never split a character.
    std::vector<size_t> boundaries;
    for (size_t pos = 0; pos < word.size();) {
        boundaries.push_back(pos);
        nextCodePoint(word, pos);
    }
    boundaries.push_back(word.size());
    // The limit counts code points, not bytes: "héllo" has 6 bytes, but boundaries has 6 entries
    // for its 5 code points.
    if (boundaries.size() - 1 > maxCharactersPerWord_) {
        out.push_back(unknownId_);
        return;
    }
    const size_t before = out.size();
    std::string candidate;
    size_t start = 0; // index into boundaries
    while (start + 1 < boundaries.size()) {
        std::optional<int> found;
        size_t end = boundaries.size() - 1;
        // Tries the longest remaining span first, shortening it one code point at a time. With
        // "play" and "##ing" in the vocabulary, "playing" first matches "play", then "##ing" from
        // code point 4.
        for (; end > start; --end) {
            // Only pieces after the first carry the continuation prefix.
            candidate.assign(start > 0 ? continuingPrefix_ : std::string());
            candidate.append(word.substr(boundaries[start], boundaries[end] - boundaries[start]));
            if (const auto it = vocab_.find(std::string_view(candidate)); it != vocab_.end()) {
                found = it->second;
                break;
            }
        }
        if (!found) {
            // One piece that cannot be covered makes the whole word unknown.
            out.resize(before);
            out.push_back(unknownId_);
            return;
        }
        out.push_back(*found);
        start = end;
    }
}

std::optional<int> WordPiece::tokenToId(std::string_view token) const {
    const auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
}

const std::string* WordPiece::idToToken(int id) const {
    // Negative or too large ids give nullptr, just like the unused slots.
    if (id < 0 || static_cast<size_t>(id) >= tokens_.size()) return nullptr;
    return tokens_[static_cast<size_t>(id)];
}

} // namespace haldimere::runtime::tokenizer
