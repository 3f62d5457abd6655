// BERT's text normaliser ("BertNormalizer" in tokenizer.json): drops control characters and
// turns every kind of white space into a plain space, puts spaces around CJK ideographs so that
// each becomes a word of its own, strips accents and lower-cases, each as the file configures.
#pragma once

#include "ModelRuntime/tokenizer/Normalizer.h"

namespace haldimere::runtime::tokenizer {

class BertNormalizer final : public Normalizer {
  public:
    // Accent stripping follows lower-casing when the file leaves it unset (null).
    static std::unique_ptr<Normalizer> fromJson(const nlohmann::json& entry);

    void normalize(std::string& text) const override;

  private:
    BertNormalizer() = default;

    bool cleanText_ = true;
    bool handleChineseCharacters_ = true;
    bool stripAccents_ = true;
    bool lowercase_ = true;
};

} // namespace haldimere::runtime::tokenizer
