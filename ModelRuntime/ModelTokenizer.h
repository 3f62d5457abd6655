// The tokenizer as the runtime sees it, and the loader that builds one from a model folder. The
// program supplies both (its bridge wraps the tokenizer library), so the runtime depends on
// this interface only.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace haldimere::runtime {

// The runtime's own error for a tokenizer whose folder has no chat template. Generation answers
// it by encoding a plain-text prompt instead.
class NoChatTemplateError : public std::runtime_error {
  public:
    NoChatTemplateError() : std::runtime_error("This tokenizer does not have a chat template.") {}
};

class ModelTokenizer {
  public:
    virtual ~ModelTokenizer() = default;

    virtual std::vector<int> encode(const std::string& text, bool addSpecialTokens) const = 0;
    virtual std::string decode(const std::vector<int>& tokenIds, bool skipSpecialTokens) const = 0;
    virtual std::optional<int> convertTokenToId(const std::string& token) const = 0;
    virtual std::optional<std::string> convertIdToToken(int id) const = 0;
    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
    // Renders the chat through the folder's template and encodes it. `tools` null = none.
    // Throws NoChatTemplateError when the folder has no template.
    virtual std::vector<int>
    applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                      const nlohmann::ordered_json& additionalContext) const = 0;
};

class TokenizerLoader {
  public:
    virtual ~TokenizerLoader() = default;
    // Builds the tokenizer from the files inside `folder`; its errors end the model's load.
    virtual std::unique_ptr<ModelTokenizer> load(const std::filesystem::path& folder) const = 0;
};

} // namespace haldimere::runtime
