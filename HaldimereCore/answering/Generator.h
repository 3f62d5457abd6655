// The interface through which the core calls a language model; the desktop program and the
// tests each supply one.
#pragma once

#include <functional>
#include <string>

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

} // namespace haldimere
