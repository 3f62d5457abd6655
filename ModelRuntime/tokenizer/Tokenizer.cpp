// The tokenizer's public face: loading a folder and the encode/decode entry points.
#include "tokenizer/Tokenizer.h"

namespace haldimere::runtime {

struct Tokenizer::Impl {};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

std::unique_ptr<Tokenizer> Tokenizer::load(const std::filesystem::path& folder) {
    throw TokenizerError("The tokenizer in " + folder.string() + " could not be loaded.");
}

std::vector<int> Tokenizer::encode(const std::string&, bool) const { return {}; }
std::string Tokenizer::decode(const std::vector<int>&, bool) const { return {}; }
std::optional<int> Tokenizer::convertTokenToId(const std::string&) const { return std::nullopt; }
std::optional<std::string> Tokenizer::convertIdToToken(int) const { return std::nullopt; }
std::optional<std::string> Tokenizer::bosToken() const { return std::nullopt; }
std::optional<std::string> Tokenizer::eosToken() const { return std::nullopt; }
std::optional<std::string> Tokenizer::unknownToken() const { return std::nullopt; }
std::vector<int> Tokenizer::eosTokenIds() const { return {}; }

std::vector<int> Tokenizer::applyChatTemplate(const nlohmann::ordered_json&,
                                              const nlohmann::ordered_json&,
                                              const nlohmann::ordered_json&) const {
    throw MissingChatTemplate("This model has no chat template.");
}

StreamingDetokenizer::StreamingDetokenizer(const Tokenizer& tokenizer) : tokenizer_(tokenizer) {}
std::string StreamingDetokenizer::push(int id) {
    window_.push_back(id);
    return {};
}
std::string StreamingDetokenizer::finish() { return {}; }

}  // namespace haldimere::runtime
