// Text normalizers of tokenizer.json ("normalizer"): applied to the text between added tokens
// before it is split into words.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace haldimere::runtime::tokenizer {

class Normalizer {
  public:
    virtual ~Normalizer() = default;
    virtual void normalize(std::string& text) const = 0;

    // Builds the normalizer a tokenizer.json entry describes; nullptr for null. Throws
    // TokenizerError for kinds this runtime does not know.
    static std::unique_ptr<Normalizer> fromJson(const nlohmann::json& entry);
};

// Replaces every occurrence of `from` in `text` (used by normalizers and decoders alike).
void replaceAll(std::string& text, const std::string& from, const std::string& to);

// The literal text of a {"String": ...} pattern; throws TokenizerError for other patterns.
std::string literalPattern(const nlohmann::json& pattern, const char* where);

} // namespace haldimere::runtime::tokenizer
