// A fresh ChatSession per call, so no message, answer or cache carries over between calls.
#include "HaldimereBridge/LocalGenerator.h"

namespace haldimere {

LocalGenerator::LocalGenerator(std::shared_ptr<const runtime::LanguageModel> container,
                               std::string modelName, std::optional<uint64_t> seed,
                               runtime::StopCheck shouldStop)
    : container_(std::move(container)), modelName_(std::move(modelName)), seed_(seed),
      shouldStop_(std::move(shouldStop)) {}

runtime::GenerateParameters LocalGenerator::parameters(int maxTokens) const {
    runtime::GenerateParameters parameters;
    parameters.maxTokens = maxTokens;
    // topP 1.0 keeps every token in the nucleus, so sampling is shaped by the low temperature
    // alone.
    parameters.temperature = 0.1f;
    parameters.topP = 1.0f;
    parameters.prefillStepSize = 512;
    // An unset seed_ is passed on as nullopt, and the same shouldStop_ goes to every call.
    parameters.seed = seed_;
    parameters.shouldStop = shouldStop_;
    return parameters;
}

nlohmann::ordered_json LocalGenerator::templateContext() {
    return {{"enable_thinking", false}, {"reasoning_effort", "low"}};
}

std::string LocalGenerator::generate(const std::string& system, const std::string& user,
                                     int maxTokens, const TokenCallback& onToken) {
    // Each call builds a new session from the shared model with this call's system text and
    // settings.
    runtime::ChatSession chat(container_, system, parameters(maxTokens), templateContext());
    std::string text;
    chat.streamResponse(user, [&](const std::string& piece) {
        text += piece;
        // onToken receives the accumulated text, not the piece. Pieces "Hel" then "lo" deliver
        // "Hel" and then "Hello". An empty callback is skipped.
        if (onToken) onToken(text);
    });
    return text;
}

} // namespace haldimere
