// Text normalizers: Unicode NFC (through ICU), Prepend, Replace and Sequence, the kinds the
// supported model families use, and BERT's (BertNormalizer.h).
#include "ModelRuntime/tokenizer/Normalizer.h"

#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "ModelRuntime/tokenizer/BertNormalizer.h"
#include "ModelRuntime/tokenizer/Tokenizer.h"

namespace haldimere::runtime::tokenizer {

namespace {

// Brings text to Unicode NFC through ICU. Text made only of bytes below 0x80 is returned
// untouched, because NFC leaves ASCII unchanged, so the UTF-16 round trip is paid only for text
// that has other characters.
class Nfc final : public Normalizer {
  public:
    Nfc() {
        UErrorCode status = U_ZERO_ERROR;
        // ICU owns the instance it returns, so the pointer is kept but never deleted.
        nfc_ = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status)) throw TokenizerError("Unicode normalization is not available.");
    }
    void normalize(std::string& text) const override {
        bool ascii = true;
        for (const char c : text)
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii) return;
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
        // The quick check spares building a second string when the text is already in NFC. A
        // failed check resets the status and falls through to a full normalization.
        if (nfc_->isNormalized(source, status) && U_SUCCESS(status)) return;
        status = U_ZERO_ERROR;
        const icu::UnicodeString normalized = nfc_->normalize(source, status);
        // On a normalization error the original text is kept as it was.
        if (U_FAILURE(status)) return;
        // toUTF8String appends to its argument, so the old contents must be cleared first.
        text.clear();
        normalized.toUTF8String(text);
    }

  private:
    const icu::Normalizer2* nfc_ = nullptr;
};

class Prepend final : public Normalizer {
  public:
    explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
    void normalize(std::string& text) const override {
        // Empty text stays empty, so an empty section never gains a lone prefix.
        if (!text.empty()) text.insert(0, prefix_);
    }

  private:
    std::string prefix_;
};

class Replace final : public Normalizer {
  public:
    Replace(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
    void normalize(std::string& text) const override { replaceAll(text, from_, to_); }

  private:
    std::string from_, to_;
};

class Sequence final : public Normalizer {
  public:
    explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
    // The steps run in file order, each working on the text the step before it left.
    void normalize(std::string& text) const override {
        for (const auto& step : steps_)
            step->normalize(text);
    }

  private:
    std::vector<std::unique_ptr<Normalizer>> steps_;
};

} // namespace

// Builds the result in one left-to-right pass. The search resumes after each match in the original
// text, so inserted text is never searched again: "a-b-c" with "-" to "--" gives "a--b--c".
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern would match at every position, so the text is left unchanged instead.
    if (from.empty()) return;
    size_t pos = text.find(from);
    // Without any match the text is left alone and nothing is allocated.
    if (pos == std::string::npos) return;
    std::string out;
    size_t last = 0;
    for (; pos != std::string::npos; pos = text.find(from, last)) {
        out.append(text, last, pos - last);
        out += to;
        last = pos + from.size();
    }
    out.append(text, last);
    text = std::move(out);
}

// Only a {"String": ...} pattern is accepted. A regex or any other shape throws, and `where` names
// the step in the message.
std::string literalPattern(const nlohmann::json& pattern, const char* where) {
    if (pattern.is_object() && pattern.contains("String") && pattern["String"].is_string())
        return pattern["String"].get<std::string>();
    throw TokenizerError(std::string("This model's tokenizer uses an unsupported pattern in its ") +
                         where + ".");
}

// An entry without a "type" reads as "" and reaches the final throw.
std::unique_ptr<Normalizer> Normalizer::fromJson(const nlohmann::json& entry) {
    if (entry.is_null()) return nullptr;
    const std::string type = entry.value("type", "");
    if (type == "NFC") return std::make_unique<Nfc>();
    if (type == "BertNormalizer") return BertNormalizer::fromJson(entry);
    if (type == "Prepend") return std::make_unique<Prepend>(entry.at("prepend").get<std::string>());
    if (type == "Replace")
        return std::make_unique<Replace>(literalPattern(entry.at("pattern"), "normalizer"),
                                         entry.at("content").get<std::string>());
    if (type == "Sequence") {
        std::vector<std::unique_ptr<Normalizer>> steps;
        for (const auto& step : entry.at("normalizers"))
            if (auto normalizer = fromJson(step)) steps.push_back(std::move(normalizer));
        return std::make_unique<Sequence>(std::move(steps));
    }
    throw TokenizerError("This model's tokenizer uses an unsupported normalizer: " + type + ".");
}

} // namespace haldimere::runtime::tokenizer
