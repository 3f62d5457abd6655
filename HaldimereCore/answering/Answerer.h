// Answering a question about a matter through any language model: the Generator interface the
// core calls, the prompts it sends, and the Answer it returns. MatterStore::ask (declared in
// MatterStore.h) is built in Answerer.cpp.
#pragma once

#include "HaldimereCore/answering/Citations.h"
#include "HaldimereCore/store/Search.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace haldimere {

// Receives the reply as it grows; may be called on any thread while generation runs.
using TokenCallback = std::function<void(const std::string&)>;

// A text generator (a loaded language model). Each generate call is independent of the earlier
// ones: no conversation is carried between calls.
class Generator {
  public:
    virtual ~Generator() = default;

    // Name of the loaded model, written into the "answered" log entry.
    virtual std::string modelName() const = 0;

    // Generates at most maxTokens tokens for the system and user prompts, reporting progress
    // through onToken, and returns the complete reply. Throws on failure; the exception's
    // what() is the sentence the user sees.
    virtual std::string generate(const std::string& system, const std::string& user, int maxTokens,
                                 const TokenCallback& onToken) = 0;
};

// The texts the core sends to the model and the parser of its keyword reply.
namespace Prompt {

extern const std::string system;
extern const std::string keywordSystem;

// The search terms of a keyword reply: at most 12 distinct lower-case words from its first
// non-blank line.
std::vector<std::string> parseKeywords(const std::string& reply);

// The user prompt of the answer call: the numbered passages, then the question.
std::string user(const std::string& question, const std::vector<Passage>& passages);

} // namespace Prompt

// The outcome of one question.
struct Answer {
    std::string question; // trimmed
    CheckedAnswer checked;
    std::vector<Passage> passages; // in prompt order; citation n is passages[n - 1]
    bool modelCalled = false;
    std::string raw; // the model's unprocessed reply; empty when not called

    // The passage a citation number names, when 1 <= n <= passages.size().
    std::optional<Passage> passage(std::int64_t n) const;
    bool isNotFound() const { return checked.isNotFound(); }
};

} // namespace haldimere
