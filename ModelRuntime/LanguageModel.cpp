// Loading a model folder and running generations over it.
#include "ModelRuntime/LanguageModel.h"

#include "ModelRuntime/IncrementalDecoder.h"
#include "ModelRuntime/io/LoadError.h"
#include "ModelRuntime/sampling/Sampler.h"

#include <algorithm>
#include <span>
#include <stdexcept>

namespace haldimere::runtime {

// Members initialise in declaration order, so transformer_ loads from the already-filled weights_
// and config_ members, not from the constructor's moved-from parameters.
LanguageModel::LanguageModel(WeightFiles weights, const ModelConfig& config,
                             std::unique_ptr<ModelTokenizer> tokenizer,
                             std::vector<int> eosTokenIds)
    : weights_(std::move(weights)), config_(config),
      transformer_(Transformer::load(config_, weights_)), tokenizer_(std::move(tokenizer)),
      eosTokenIds_(std::move(eosTokenIds)) {}

// The config, weights and tokenizer load in that order, and any throw ends the load. The
// constructor is private, so the model is built with new rather than make_shared.
std::shared_ptr<const LanguageModel> LanguageModel::load(const std::filesystem::path& folder,
                                                         const TokenizerLoader& tokenizerLoader) {
    ModelConfig config = ModelConfig::load(folder);
    WeightFiles weights = WeightFiles::open(folder);
    std::unique_ptr<ModelTokenizer> tokenizer = tokenizerLoader.load(folder);

    std::vector<int> eos;
    std::error_code error;
    // The error_code overload makes a filesystem error during the check count as an absent file
    // instead of throwing.
    if (std::filesystem::exists(folder / "generation_config.json", error)) {
        eos = parseTokenIds(readJsonFile(folder / "generation_config.json"), "eos_token_id",
                            "generation_config.json");
    }
    if (auto token = tokenizer->eosToken()) {
        if (auto id = tokenizer->convertTokenToId(*token)) eos.push_back(*id);
    }
    // Sorting and then calling unique drops repeats: ids 2 and 107 from the file plus the
    // tokenizer's 2 become 2, 107.
    std::sort(eos.begin(), eos.end());
    eos.erase(std::unique(eos.begin(), eos.end()), eos.end());
    return std::shared_ptr<const LanguageModel>(
        new LanguageModel(std::move(weights), config, std::move(tokenizer), std::move(eos)));
}

void LanguageModel::prefill(const std::vector<int>& prompt, int stepSize, KVCache& cache,
                            float* logits) const {
    if (prompt.empty()) throw std::invalid_argument("The prompt is empty.");
    // A step below 1 becomes 1. With 1,200 prompt ids and a step of 512, the chunks are 512, 512
    // and 176, and only the last chunk writes logits. One workspace serves all the chunks.
    const int64_t step = std::max(stepSize, 1);
    const int64_t total = static_cast<int64_t>(prompt.size());
    Transformer::Workspace workspace;
    for (int64_t start = 0; start < total; start += step) {
        // Asks whichever stop check the thread has installed at this moment; promptLogits installs
        // none of its own.
        throwIfCancelled();
        int64_t count = std::min(step, total - start);
        transformer_.forward(prompt.data() + start, count, cache,
                             start + count == total ? logits : nullptr, &workspace);
    }
}

std::vector<float> LanguageModel::promptLogits(const std::vector<int>& prompt,
                                               int prefillStepSize) const {
    std::vector<float> logits(static_cast<size_t>(config_.vocabSize));
    KVCache cache = transformer_.newCache();
    cache.reserve(static_cast<int64_t>(prompt.size()));
    prefill(prompt, prefillStepSize, cache, logits.data());
    return logits;
}

std::vector<int> LanguageModel::generate(const std::vector<int>& prompt,
                                         const GenerateParameters& parameters,
                                         const std::vector<int>& stopIds,
                                         const std::function<void(int)>& onToken) const {
    std::vector<int> generated;
    // A non-positive limit returns before any cache or prefill work is done.
    if (parameters.maxTokens <= 0) return generated;
    KVCache cache = transformer_.newCache();
    cache.reserve(static_cast<int64_t>(prompt.size()) + parameters.maxTokens);
    std::vector<float> logits(static_cast<size_t>(config_.vocabSize));
    // Installed before prefill so the prompt's chunks are covered too. Leaving the function, by
    // return or by Cancelled, restores the previous check.
    const StopScope stopScope(parameters.shouldStop);
    prefill(prompt, parameters.prefillStepSize, cache, logits.data());
    Sampler sampler({parameters.temperature, parameters.topP}, parameters.seed);
    while (true) {
        throwIfCancelled();
        int token = sampler.sample(logits);
        // A stop id ends the loop before it is stored or reported.
        if (std::find(stopIds.begin(), stopIds.end(), token) != stopIds.end()) break;
        generated.push_back(token);
        if (onToken) onToken(token);
        // The limit is checked before the forward step, so the last kept token is never run
        // through the model.
        if (static_cast<int>(generated.size()) >= parameters.maxTokens) break;
        transformer_.forward(&token, 1, cache, logits.data());
    }
    return generated;
}

ChatSession::ChatSession(std::shared_ptr<const LanguageModel> model, std::string instructions,
                         GenerateParameters parameters, nlohmann::ordered_json additionalContext)
    : model_(std::move(model)), instructions_(std::move(instructions)), parameters_(parameters),
      additionalContext_(std::move(additionalContext)) {}

std::vector<int> ChatSession::prompt(const std::string& user) const {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    if (!instructions_.empty())
        messages.push_back({{"role", "system"}, {"content", instructions_}});
    messages.push_back({{"role", "user"}, {"content", user}});
    try {
        return model_->tokenizer().applyChatTemplate(messages, nullptr, additionalContext_);
    } catch (const NoChatTemplateError&) {
        // A folder without a chat template still answers: the plain texts, a blank line apart.
        std::string text;
        // Without a template, instructions "Be brief" and user "Hi" become "Be brief\n\nHi", which
        // is then encoded with the special tokens.
        for (size_t i = 0; i < messages.size(); ++i) {
            if (i > 0) text += "\n\n";
            text += messages[i]["content"].get<std::string>();
        }
        return model_->tokenizer().encode(text, true);
    }
}

void ChatSession::streamResponse(const std::string& user,
                                 const std::function<void(const std::string&)>& onPiece) const {
    IncrementalDecoder decoder(model_->tokenizer());
    // Rendering a hostile template can take a while: the caller's stop check covers it too.
    std::vector<int> ids;
    {
        // This scope covers only template rendering; generate installs its own scope from the same
        // parameters.
        const StopScope stopScope(parameters_.shouldStop);
        ids = prompt(user);
    }
    model_->generate(ids, parameters_, model_->eosTokenIds(), [&](int token) {
        std::string piece = decoder.push(token);
        if (!piece.empty()) onPiece(piece);
    });
    // Flushes text the decoder still holds, such as an incomplete character at the token limit. If
    // generation throws, this line is never reached and the held text is dropped.
    std::string rest = decoder.finish();
    if (!rest.empty()) onPiece(rest);
}

} // namespace haldimere::runtime
