// A tokenizer for benchmarks that feed the runtime made-up token ids: the runtime asks its caller
// for a tokenizer when it loads a model, and these benchmarks never encode or decode text.
#pragma once

#include "ModelRuntime/LanguageModel.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace haldimere::bench {

class NoTokenizer : public runtime::ModelTokenizer {
  public:
    std::vector<int> encode(const std::string&, bool) const override { return {}; }
    std::string decode(const std::vector<int>&, bool) const override { return {}; }
    std::optional<int> convertTokenToId(const std::string&) const override { return {}; }
    std::optional<std::string> convertIdToToken(int) const override { return {}; }
    std::optional<std::string> bosToken() const override { return {}; }
    std::optional<std::string> eosToken() const override { return {}; }
    std::optional<std::string> unknownToken() const override { return {}; }
    std::vector<int> applyChatTemplate(const nlohmann::ordered_json&, const nlohmann::ordered_json&,
                                       const nlohmann::ordered_json&) const override {
        throw runtime::NoChatTemplateError();
    }
};

class NoTokenizerLoader : public runtime::TokenizerLoader {
  public:
    std::unique_ptr<runtime::ModelTokenizer> load(const std::filesystem::path&) const override {
        return std::make_unique<NoTokenizer>();
    }
};

} // namespace haldimere::bench
