// The BPE model: vocabulary, ranked merges and the merge loop, which always applies the
// lowest-ranked pair present (leftmost first among equals) until none applies.
#include "ModelRuntime/tokenizer/Bpe.h"

#include <cstdio>
#include <queue>

#include "ModelRuntime/tokenizer/Tokenizer.h"
#include "ModelRuntime/tokenizer/TokenizerFile.h"
#include "ModelRuntime/tokenizer/Utf8.h"

namespace haldimere::runtime::tokenizer {

namespace {

// When the cache holds this many words, the next insertion first clears all of them.
constexpr size_t cacheCapacity = 50000;
constexpr size_t longestCachedWord = 256; // bytes; longer words are rare and not worth keeping

// A missing key and a non-string value, including null, both give an empty string. A null affix
// therefore counts as unset.
std::string optionalString(const nlohmann::json& model, const char* key) {
    const auto it = model.find(key);
    return it != model.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::unique_ptr<Bpe> Bpe::create(const nlohmann::json& model, TokenizerFile& file) {
    // A model entry without "type" is taken as BPE.
    if (model.value("type", "BPE") != "BPE")
        throw TokenizerError("This model's tokenizer uses an unsupported model type: " +
                             model.value("type", std::string()) + ".");
    if (!optionalString(model, "continuing_subword_prefix").empty() ||
        !optionalString(model, "end_of_word_suffix").empty())
        throw TokenizerError("This model's tokenizer uses word affixes, which are not supported.");
    // The reader leaves null where it took the vocabulary and merges out.
    if (!model.contains("vocab") || !model["vocab"].is_null() || !model.contains("merges") ||
        !model["merges"].is_null())
        throw TokenizerError(
            "The model's tokenizer files are damaged: the vocabulary or merge list is malformed.");
    if (file.mergeWithoutSpace)
        throw TokenizerError("This model's tokenizer has a damaged merge list.");

    std::unique_ptr<Bpe> bpe(new Bpe());
    bpe->vocab_.reserve(file.vocab.size());
    int maxId = -1;
    // Token strings are moved into vocab_, and file.vocab is emptied afterwards, so the
    // TokenizerFile no longer holds them.
    for (auto& [token, id] : file.vocab) {
        maxId = std::max(maxId, id);
        bpe->vocab_.emplace(std::move(token), id);
    }
    file.vocab = {};
    // The table has maxId + 1 slots, and slots with no token stay nullptr. For example, ids {0, 1,
    // 5} give six slots with 2 to 4 empty, for which idToToken returns null. Keys of an
    // unordered_map keep their address across rehashing, so the stored pointers stay valid as long
    // as vocab_ does.
    bpe->tokens_.assign(static_cast<size_t>(maxId + 1), nullptr);
    for (const auto& [token, id] : bpe->vocab_)
        bpe->tokens_[static_cast<size_t>(id)] = &token;

    bpe->merges_.reserve(file.merges.size());
    std::string joined;
    int rank = 0;
    // Ranks follow list order. The first merge gets rank 0, and mergeWord applies lower ranks
    // first.
    for (const auto& [left, right] : file.merges) {
        joined.assign(left).append(right);
        const auto l = bpe->vocab_.find(left), r = bpe->vocab_.find(right);
        const auto result = bpe->vocab_.find(std::string_view(joined));
        // Both halves and their concatenation must all be in the vocabulary. For example, the
        // merge ("a", "b") needs "a", "b" and "ab".
        if (l == bpe->vocab_.end() || r == bpe->vocab_.end() || result == bpe->vocab_.end())
            throw TokenizerError(
                "This model's tokenizer has a merge of tokens outside its vocabulary.");
        // A pair listed twice keeps its later rank, as the files' own tools read them.
        bpe->merges_.insert_or_assign(pairKey(l->second, r->second), Merge{rank, result->second});
        ++rank;
    }
    file.merges = {};

    // If unk_token names a string missing from the vocabulary, unknownToken_ is set but unknownId_
    // stays empty. Unknown characters are then dropped.
    if (const auto unk = model.find("unk_token"); unk != model.end() && unk->is_string()) {
        bpe->unknownToken_ = unk->get<std::string>();
        bpe->unknownId_ = bpe->tokenToId(*bpe->unknownToken_);
    }
    bpe->fuseUnknown_ = model.value("fuse_unk", false);
    bpe->byteFallback_ = model.value("byte_fallback", false);
    bpe->ignoreMerges_ = model.value("ignore_merges", false);
    // Looks up "<0x00>" to "<0xFF>" with upper-case hex. For example, byte 10 looks up "<0x0A>".
    // Bytes without such a token keep -1.
    bpe->byteIds_.assign(256, -1);
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        if (const auto id = bpe->tokenToId(name)) bpe->byteIds_[static_cast<size_t>(b)] = *id;
    }
    return bpe;
}

std::optional<int> Bpe::tokenToId(std::string_view token) const {
    const auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
}

const std::string* Bpe::idToToken(int id) const {
    if (id < 0 || static_cast<size_t>(id) >= tokens_.size()) return nullptr;
    return tokens_[static_cast<size_t>(id)];
}

void Bpe::encodeWord(std::string_view word, std::vector<int>& out) const {
    if (word.empty()) return;
    // With ignore_merges, a word that is a whole vocabulary token is emitted as that one id,
    // bypassing both the cache and the merges.
    if (ignoreMerges_) {
        if (const auto id = tokenToId(word)) {
            out.push_back(*id);
            return;
        }
    }
    const bool cacheable = word.size() <= longestCachedWord;
    if (cacheable) {
        // The lock is held only for the lookup and the insertion, not during mergeWord. Two
        // threads may therefore merge the same word at once. emplace then keeps whichever entry
        // arrived first; both are the same ids.
        std::lock_guard lock(cacheMutex_);
        if (const auto it = cache_.find(word); it != cache_.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            return;
        }
    }
    std::vector<int> ids = mergeWord(word);
    out.insert(out.end(), ids.begin(), ids.end());
    if (cacheable) {
        std::lock_guard lock(cacheMutex_);
        // The cache is bounded by emptying it wholesale rather than evicting single entries.
        if (cache_.size() >= cacheCapacity) cache_.clear();
        cache_.emplace(std::string(word), std::move(ids));
    }
}

// Splits the word into UTF-8 characters, maps each to ids, then merges adjacent symbols from a
// priority queue. Stale entries are skipped instead of removed from the queue.
std::vector<int> Bpe::mergeWord(std::string_view word) const {
    // Symbols form a doubly linked list; a merged-away symbol gets id -1.
    struct Symbol {
        int id;
        int prev, next;
    };
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    auto add = [&](int id) {
        const int index = static_cast<int>(symbols.size());
        symbols.push_back({id, index - 1, index + 1});
    };

    int pendingUnknown = -1; // id of an unknown run waiting to be fused with the next, or -1
    for (size_t pos = 0; pos < word.size();) {
        // std::min clips a sequence whose lead byte promises more bytes than the word has left, so
        // substr never reads past the end.
        const size_t length =
            std::min(utf8SequenceLength(static_cast<unsigned char>(word[pos])), word.size() - pos);
        const std::string_view character = word.substr(pos, length);
        pos += length;
        if (const auto id = tokenToId(character)) {
            if (pendingUnknown >= 0) add(pendingUnknown), pendingUnknown = -1;
            add(*id);
            continue;
        }
        // Byte fallback is used only when every byte of the character has a "<0xHH>" token. A
        // 3-byte character then gives three ids, one per byte. If any byte is missing, the
        // character falls to the unknown token instead.
        if (byteFallback_) {
            bool all = true;
            for (const char c : character)
                all = all && byteIds_[static_cast<unsigned char>(c)] >= 0;
            if (all) {
                if (pendingUnknown >= 0) add(pendingUnknown), pendingUnknown = -1;
                for (const char c : character)
                    add(byteIds_[static_cast<unsigned char>(c)]);
                continue;
            }
        }
        // An unknown character is held back as pending. With fuse_unk, a run of unknown characters
        // becomes one unknown id. Without it, the previous pending id is added first, so three
        // unknowns give three ids.
        if (unknownId_) {
            if (pendingUnknown >= 0 && !fuseUnknown_) add(pendingUnknown);
            pendingUnknown = *unknownId_;
        }
        // Without an unknown token the character is dropped, as the files' own tools do.
    }
    if (pendingUnknown >= 0) add(pendingUnknown);
    if (symbols.empty()) return {};
    // Closes the list: the last symbol has no successor.
    symbols.back().next = -1;

    // With std::greater, the queue pops the lowest rank first and breaks ties by the smaller
    // position. Among equal merges, the leftmost therefore goes first.
    struct Candidate {
        int rank, pos, result;
        bool operator>(const Candidate& o) const {
            return rank != o.rank ? rank > o.rank : pos > o.pos;
        }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](int pos) {
        const int next = symbols[static_cast<size_t>(pos)].next;
        if (next < 0) return;
        const auto it = merges_.find(
            pairKey(symbols[static_cast<size_t>(pos)].id, symbols[static_cast<size_t>(next)].id));
        if (it != merges_.end()) queue.push({it->second.rank, pos, it->second.result});
    };
    // Seeds the queue with every adjacent pair of the initial symbols.
    for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i)
        consider(i);

    while (!queue.empty()) {
        const Candidate top = queue.top();
        queue.pop();
        Symbol& left = symbols[static_cast<size_t>(top.pos)];
        // Skips entries whose left symbol has been merged away or has no right neighbour any more.
        if (left.id < 0 || left.next < 0) continue;
        Symbol& right = symbols[static_cast<size_t>(left.next)];
        // Stale entry: one side has been merged into something else since it was queued.
        const auto it = merges_.find(pairKey(left.id, right.id));
        // A queued pair is still current only if the pair now at this position maps to the same
        // result.
        if (it == merges_.end() || it->second.result != top.result) continue;
        // The merged symbol stays at the left index and the right one is tombstoned. Symbol 0 is
        // therefore never removed, and the walk below can always start from it.
        left.id = top.result;
        right.id = -1;
        left.next = right.next;
        if (right.next >= 0) symbols[static_cast<size_t>(right.next)].prev = top.pos;
        // The merged symbol forms new pairs with both neighbours, so both are queued for
        // consideration.
        if (left.prev >= 0) consider(left.prev);
        consider(top.pos);
    }

    std::vector<int> ids;
    for (int i = 0; i >= 0; i = symbols[static_cast<size_t>(i)].next)
        ids.push_back(symbols[static_cast<size_t>(i)].id);
    return ids;
}

} // namespace haldimere::runtime::tokenizer
