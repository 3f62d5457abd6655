// Lets the tokenizer library's tokenizer serve as the model runtime's tokenizer: every operation
// passes through unchanged, except that the library's missing-chat-template error becomes the
// runtime's own, on which the runtime falls back to a plain-text prompt.
#pragma once

#include "ModelRuntime/ModelTokenizer.h"
#include "ModelRuntime/tokenizer/Tokenizer.h"

#include <memory>

namespace haldimere {

class TokenizerBridge : public runtime::ModelTokenizer {
  public:
    explicit TokenizerBridge(std::unique_ptr<runtime::Tokenizer> upstream);

    std::vector<int> encode(const std::string& text, bool addSpecialTokens) const override;
    std::string decode(const std::vector<int>& tokenIds, bool skipSpecialTokens) const override;
    std::optional<int> convertTokenToId(const std::string& token) const override;
    std::optional<std::string> convertIdToToken(int id) const override;
    std::optional<std::string> bosToken() const override;
    std::optional<std::string> eosToken() const override;
    std::optional<std::string> unknownToken() const override;
    std::vector<int>
    applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                      const nlohmann::ordered_json& additionalContext) const override;

  private:
    std::unique_ptr<runtime::Tokenizer> upstream_;
};

} // namespace haldimere
