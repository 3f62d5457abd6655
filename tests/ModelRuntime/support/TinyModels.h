// The tiny random model folders that the torch reference script writes at test time, and a
// stand-in tokenizer for tests that drive the model by token ids alone.
#pragma once

#include "ModelRuntime/LanguageModel.h"
#include "ModelRuntime/ModelTokenizer.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace haldimere::runtime::testing {

// The folder holding one sub-folder per tiny model (e.g. "qwen3-q4"), written by the reference
// script on first use in this build tree. Test processes run in parallel: a file lock lets one
// of them write the models while the others wait.
std::filesystem::path tinyModels();

// Every tiny model's name: each family in each storage form.
std::vector<std::string> tinyModelNames();

// The same for the tiny sentence-embedding folders (e.g. "bert-bf16-cls"), written by
// make_tiny_encoders.py, and their names: each storage form, pooling and normalisation.
std::filesystem::path tinyEncoders();
std::vector<std::string> tinyEncoderNames();

nlohmann::json readReference(const std::filesystem::path& modelFolder);

// A tokenizer that knows no text: enough for loading a model and running it on ids. It has no
// chat template.
class IdOnlyTokenizer : public ModelTokenizer {
  public:
    std::vector<int> encode(const std::string& text, bool addSpecialTokens) const override;
    std::string decode(const std::vector<int>& ids, bool skipSpecialTokens) const override;
    std::optional<int> convertTokenToId(const std::string& token) const override;
    std::optional<std::string> convertIdToToken(int id) const override;
    std::optional<std::string> bosToken() const override;
    std::optional<std::string> eosToken() const override;
    std::optional<std::string> unknownToken() const override;
    std::vector<int>
    applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                      const nlohmann::ordered_json& additionalContext) const override;
};

class IdOnlyTokenizerLoader : public TokenizerLoader {
  public:
    std::unique_ptr<ModelTokenizer> load(const std::filesystem::path& folder) const override;
};

} // namespace haldimere::runtime::testing
