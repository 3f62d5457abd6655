// The core's Generator over the project's own model runtime: one instance per loaded model,
// shared by every question until another model is loaded. Every call starts a fresh chat.
#pragma once

#include "HaldimereCore/answering/Generator.h"
#include "ModelRuntime/LanguageModel.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace haldimere {

class LocalGenerator : public Generator {
  public:
    // `seed` fixes the sampler's draws (tests); none draws a fresh seed for every call.
    // `shouldStop` is asked during every call; once it says so, the call ends promptly with
    // runtime::Cancelled (an answer nobody waits for any more).
    LocalGenerator(std::shared_ptr<const runtime::LanguageModel> container, std::string modelName,
                   std::optional<uint64_t> seed = std::nullopt, runtime::StopCheck shouldStop = {});

    std::string modelName() const override { return modelName_; }

    // Streams the reply to one user message under the system text; onToken receives the whole
    // text so far after each piece. Returns the complete reply; runtime errors propagate.
    std::string generate(const std::string& system, const std::string& user, int maxTokens,
                         const TokenCallback& onToken) override;

    // The generation settings of a call: temperature 0.1, no nucleus, top-k or penalties,
    // prefill in steps of 512 tokens, an unbounded half-precision cache.
    runtime::GenerateParameters parameters(int maxTokens) const;
    // The chat-template context of a call: enable_thinking false, reasoning_effort "low".
    static nlohmann::ordered_json templateContext();

  private:
    std::shared_ptr<const runtime::LanguageModel> container_;
    std::string modelName_;
    std::optional<uint64_t> seed_;
    runtime::StopCheck shouldStop_;
};

} // namespace haldimere
