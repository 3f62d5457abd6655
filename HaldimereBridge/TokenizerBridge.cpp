// Pass-through of every tokenizer operation; one error is translated.
#include "HaldimereBridge/TokenizerBridge.h"

namespace haldimere {

// The bridge takes sole ownership of the library tokenizer, and every method forwards to it.
TokenizerBridge::TokenizerBridge(std::unique_ptr<runtime::Tokenizer> upstream)
    : upstream_(std::move(upstream)) {}

// Encoding is forwarded as it stands, including the choice to add special tokens.
std::vector<int> TokenizerBridge::encode(const std::string& text, bool addSpecialTokens) const {
    return upstream_->encode(text, addSpecialTokens);
}

// Decoding is forwarded, and skipSpecialTokens decides whether special tokens appear in the text.
std::string TokenizerBridge::decode(const std::vector<int>& tokenIds,
                                    bool skipSpecialTokens) const {
    return upstream_->decode(tokenIds, skipSpecialTokens);
}

// Lookups return whatever optional the library gives, including none for an unknown token or id.
std::optional<int> TokenizerBridge::convertTokenToId(const std::string& token) const {
    return upstream_->convertTokenToId(token);
}

std::optional<std::string> TokenizerBridge::convertIdToToken(int id) const {
    return upstream_->convertIdToToken(id);
}

// The special tokens pass through as they come, so a tokenizer that defines none yields none.
std::optional<std::string> TokenizerBridge::bosToken() const {
    return upstream_->bosToken();
}

std::optional<std::string> TokenizerBridge::eosToken() const {
    return upstream_->eosToken();
}

std::optional<std::string> TokenizerBridge::unknownToken() const {
    return upstream_->unknownToken();
}

// The only method that does more than forward, because it converts the missing-template error.
std::vector<int>
TokenizerBridge::applyChatTemplate(const nlohmann::ordered_json& messages,
                                   const nlohmann::ordered_json& tools,
                                   const nlohmann::ordered_json& additionalContext) const {
    // Only MissingChatTemplate is converted, into the runtime's NoChatTemplateError. The library's
    // exception object itself is not carried along.
    try {
        return upstream_->applyChatTemplate(messages, tools, additionalContext);
    } catch (const runtime::MissingChatTemplate&) {
        // Every other error (a template that fails to render, say) passes on unchanged.
        throw runtime::NoChatTemplateError();
    }
}

} // namespace haldimere
