// Reading tokenizer.json quickly: the BPE vocabulary and merge list (most of the file, up to
// hundreds of thousands of entries) stream straight into flat lists instead of a JSON tree.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace haldimere::runtime::tokenizer {

struct TokenizerFile {
    // The whole file, with "model"."vocab" and "model"."merges" replaced by null.
    nlohmann::json spec;
    std::vector<std::pair<std::string, int>> vocab;
    std::vector<std::pair<std::string, std::string>> merges; // in rank order
    bool mergeWithoutSpace = false; // a "left right" merge that has no space
};

// Throws TokenizerError when the text is not JSON or the vocabulary or merges are malformed.
TokenizerFile parseTokenizerFile(const std::string& text);

} // namespace haldimere::runtime::tokenizer
