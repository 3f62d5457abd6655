// The texts the core sends to the model (two system prompts and the user prompt with its
// numbered passages) and the parser of the model's keyword reply.
#pragma once

#include "HaldimereCore/store/Search.h"

#include <string>
#include <vector>

namespace haldimere::Prompt {

extern const std::string system;
extern const std::string keywordSystem;

// The search terms of a keyword reply: at most 12 distinct lower-case words from its first
// non-blank line.
std::vector<std::string> parseKeywords(const std::string& reply);

// The user prompt of the answer call: the numbered passages, then the question.
std::string user(const std::string& question, const std::vector<Passage>& passages);

} // namespace haldimere::Prompt
