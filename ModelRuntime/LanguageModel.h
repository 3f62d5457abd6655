// The runtime's public face: a loaded model folder (weights, config, tokenizer) that generates
// tokens for a prompt, and ChatSession, which renders one chat turn through the tokenizer's
// chat template and streams the reply as text.
//
// States of a generation: prefill (the prompt in steps), then decode one token at a time until
// an end-of-sequence id or the token limit; each call owns its cache, so calls never see each
// other.
#pragma once

#include "ModelRuntime/Cancellation.h"
#include "ModelRuntime/ModelTokenizer.h"
#include "ModelRuntime/io/ModelConfig.h"
#include "ModelRuntime/io/WeightFiles.h"
#include "ModelRuntime/model/Transformer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace haldimere::runtime {

struct GenerateParameters {
    int maxTokens = 256;
    float temperature = 0.0f; // 0 = greedy
    float topP = 1.0f;        // 1 = no nucleus cut
    int prefillStepSize = 512;
    std::optional<uint64_t> seed; // none = a fresh random seed per generation
    // Asked while the prompt renders, between prefill layers and between tokens; when it says
    // stop, generation ends with Cancelled. Empty: never stops early.
    StopCheck shouldStop;
};

class LanguageModel {
  public:
    // Loads config.json (an unknown family fails with "Unsupported model type: " + the type),
    // the safetensors weights, the tokenizer through `tokenizerLoader` (its errors pass through
    // unchanged) and generation_config.json when present. Throws LoadError otherwise.
    static std::shared_ptr<const LanguageModel> load(const std::filesystem::path& folder,
                                                     const TokenizerLoader& tokenizerLoader);

    LanguageModel(const LanguageModel&) = delete;
    LanguageModel& operator=(const LanguageModel&) = delete;

    const ModelConfig& config() const { return config_; }
    const ModelTokenizer& tokenizer() const { return *tokenizer_; }
    // generation_config.json's eos_token_id (a number or a list) together with the tokenizer's
    // end token, sorted, without repeats.
    const std::vector<int>& eosTokenIds() const { return eosTokenIds_; }

    // The logits of the last prompt token, the prompt run in steps of `prefillStepSize`.
    std::vector<float> promptLogits(const std::vector<int>& prompt,
                                    int prefillStepSize = 512) const;

    // Generates after `prompt` until a token of `stopIds` (which is not returned) or
    // `parameters.maxTokens` tokens; `onToken` sees each token as it is chosen.
    std::vector<int> generate(const std::vector<int>& prompt, const GenerateParameters& parameters,
                              const std::vector<int>& stopIds,
                              const std::function<void(int)>& onToken = {}) const;

  private:
    LanguageModel(WeightFiles weights, const ModelConfig& config,
                  std::unique_ptr<ModelTokenizer> tokenizer, std::vector<int> eosTokenIds);
    void prefill(const std::vector<int>& prompt, int stepSize, KVCache& cache, float* logits) const;

    WeightFiles weights_; // the transformer's matrices view these mappings: declared first
    ModelConfig config_;
    Transformer transformer_;
    std::unique_ptr<ModelTokenizer> tokenizer_;
    std::vector<int> eosTokenIds_;
};

// One chat with no earlier messages: the instructions (as the system message, when not empty)
// and one user message.
class ChatSession {
  public:
    ChatSession(std::shared_ptr<const LanguageModel> model, std::string instructions,
                GenerateParameters parameters, nlohmann::ordered_json additionalContext);

    // The prompt ids: the chat rendered through the template with a generation prompt and the
    // additional context; for a tokenizer without a template, the messages' texts joined by a
    // blank line and encoded with the special tokens.
    std::vector<int> prompt(const std::string& user) const;

    // Streams the reply to `user` as text pieces that never split a UTF-8 character; returns
    // at an end-of-sequence token or the token limit. Errors propagate to the caller.
    void streamResponse(const std::string& user,
                        const std::function<void(const std::string&)>& onPiece) const;

  private:
    std::shared_ptr<const LanguageModel> model_;
    std::string instructions_;
    GenerateParameters parameters_;
    nlohmann::ordered_json additionalContext_;
};

} // namespace haldimere::runtime
