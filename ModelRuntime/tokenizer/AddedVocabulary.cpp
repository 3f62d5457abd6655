// Added and special tokens: a byte trie finds them leftmost-longest; lstrip/rstrip absorb the
// white space around a match and single_word refuses matches inside a word.
#include "ModelRuntime/tokenizer/AddedVocabulary.h"

#include <unicode/uchar.h>

#include "ModelRuntime/tokenizer/Utf8.h"

namespace haldimere::runtime::tokenizer {

namespace {

// The code point that ends at byte `end` of valid UTF-8.
char32_t codePointBefore(std::string_view text, size_t end) {
    // Steps back over continuation bytes to the lead byte. The caller must pass end > 0.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    return nextCodePoint(text, start);
}

bool isWordCharacter(char32_t c) {
    // A word character is a Unicode letter or digit, or an underscore.
    return u_isalnum(static_cast<UChar32>(c)) || c == U'_';
}

} // namespace

// Node 0 is the root and must already exist. Each node's children are found by a linear scan of
// their byte labels, and an empty key is ignored.
void AddedVocabulary::Trie::insert(std::string_view key, int value) {
    if (key.empty()) return;
    int node = 0;
    for (const char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        int next = -1;
        for (const auto& [label, child] : nodes_[static_cast<size_t>(node)].children)
            if (label == c) next = child;
        if (next < 0) {
            next = static_cast<int>(nodes_.size());
            nodes_[static_cast<size_t>(node)].children.emplace_back(c, next);
            nodes_.emplace_back();
        }
        node = next;
    }
    // The first token with a given content keeps it.
    if (nodes_[static_cast<size_t>(node)].value < 0)
        nodes_[static_cast<size_t>(node)].value = value;
}

// Follows text byte by byte from pos until no child matches, remembering the last node that ends a
// token. It returns that token's index and the end position, so the longest token starting at pos
// wins.
std::optional<std::pair<int, size_t>> AddedVocabulary::Trie::longestAt(std::string_view text,
                                                                       size_t pos) const {
    std::optional<std::pair<int, size_t>> best;
    int node = 0;
    for (size_t i = pos; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        int next = -1;
        for (const auto& [label, child] : nodes_[static_cast<size_t>(node)].children)
            if (label == c) next = child;
        if (next < 0) break;
        node = next;
        if (nodes_[static_cast<size_t>(node)].value >= 0)
            best = {nodes_[static_cast<size_t>(node)].value, i + 1};
    }
    return best;
}

const AddedToken* AddedVocabulary::byId(int id) const {
    const auto it = indexById_.find(id);
    return it == indexById_.end() ? nullptr : &tokens_[it->second];
}

const AddedToken* AddedVocabulary::byContent(std::string_view content) const {
    const auto it = indexByContent_.find(content);
    return it == indexByContent_.end() ? nullptr : &tokens_[it->second];
}

void AddedVocabulary::split(std::vector<Section>& sections, bool normalizedTokens) const {
    const Trie& trie = normalizedTokens ? normalizedTrie_ : rawTrie_;
    // With no added tokens in the chosen trie, the sections stay as they are. Sections already
    // tied to a token are copied through unsplit.
    if (trie.empty()) return;
    std::vector<Section> out;
    out.reserve(sections.size());
    for (const auto& section : sections) {
        if (section.addedId)
            out.push_back(section);
        else
            splitOne(section, trie, out);
    }
    sections = std::move(out);
}

void AddedVocabulary::splitOne(const Section& section, const Trie& trie,
                               std::vector<Section>& out) const {
    const std::string_view text = section.text;
    size_t sectionStart = 0; // start of the text not yet emitted
    size_t pos = 0;
    while (pos < text.size()) {
        const auto found = trie.longestAt(text, pos);
        if (!found) {
            // With no match here, the scan moves on by one whole UTF-8 sequence, so matches begin
            // only at code point starts. The min keeps a truncated final sequence inside the text.
            pos += std::min(utf8SequenceLength(static_cast<unsigned char>(text[pos])),
                            text.size() - pos);
            continue;
        }
        const AddedToken& token = tokens_[static_cast<size_t>(found->first)];
        size_t start = pos, stop = found->second;
        if (token.singleWord) {
            const bool spaceBefore = start == 0 || !isWordCharacter(codePointBefore(text, start));
            size_t after = stop;
            const bool spaceAfter =
                stop == text.size() || !isWordCharacter(nextCodePoint(text, after));
            // A single_word token is kept only when neither neighbouring code point is a word
            // character. Otherwise the scan moves past this position, so no shorter token starting
            // here is tried.
            if (!spaceBefore || !spaceAfter) {
                pos += std::min(utf8SequenceLength(static_cast<unsigned char>(text[pos])),
                                text.size() - pos);
                continue;
            }
        }
        if (token.leftStrip) {
            // lstrip pulls the start back over white space, but never before sectionStart, so text
            // already emitted is not claimed again. The inner loop lands on lead bytes.
            while (start > sectionStart &&
                   u_isUWhiteSpace(static_cast<UChar32>(codePointBefore(text, start)))) {
                --start;
                while (start > sectionStart &&
                       (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
                    --start;
            }
        }
        if (token.rightStrip) {
            while (stop < text.size()) {
                size_t next = stop;
                // nextCodePoint moves next past the code point it reads, so stop only moves past
                // white space.
                if (!u_isUWhiteSpace(static_cast<UChar32>(nextCodePoint(text, next)))) break;
                stop = next;
            }
        }
        // The plain text before the token is emitted first. atStart is set only on a piece that
        // begins at offset 0 of a section that was itself at the start.
        if (start > sectionStart)
            out.push_back({std::string(text.substr(sectionStart, start - sectionStart)),
                           std::nullopt, section.atStart && sectionStart == 0});
        out.push_back({std::string(text.substr(start, stop - start)), token.id,
                       section.atStart && start == 0});
        // Scanning resumes after the token, including any white space it absorbed.
        sectionStart = pos = stop;
    }
    // Whatever text follows the last token becomes a final plain section.
    if (sectionStart < text.size())
        out.push_back({std::string(text.substr(sectionStart)), std::nullopt,
                       section.atStart && sectionStart == 0});
}

} // namespace haldimere::runtime::tokenizer
