// Decoders of tokenizer.json ("decoder"): turn the token strings of an id sequence back into
// text. Each step maps the list of token strings to a new list; the result is their join.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace haldimere::runtime::tokenizer {

class Decoder {
  public:
    virtual ~Decoder() = default;
    virtual void decode(std::vector<std::string>& tokens) const = 0;

    // Builds the decoder a tokenizer.json entry describes; nullptr for null. Throws
    // TokenizerError for kinds this runtime does not know.
    static std::unique_ptr<Decoder> fromJson(const nlohmann::json& entry);
};

} // namespace haldimere::runtime::tokenizer
