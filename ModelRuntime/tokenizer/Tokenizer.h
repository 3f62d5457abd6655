// The model's tokenizer: turns text into token ids and back, from a model folder's
// tokenizer.json and tokenizer_config.json (BPE, byte-level or SentencePiece style, or BERT's
// WordPiece).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace haldimere::runtime {

// A tokenizer folder that cannot be read or understood.
class TokenizerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The folder carries no chat template; callers fall back to a plain prompt on this error.
class MissingChatTemplate : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Tokenizer {
  public:
    // Whether tokenizer_config.json must be there: a generating model needs its special tokens
    // and chat template, while an encoder's folder may carry tokenizer.json alone.
    enum class ConfigFile { required, optional };

    // Reads tokenizer.json and tokenizer_config.json from the folder.
    static std::unique_ptr<Tokenizer> load(const std::filesystem::path& folder,
                                           ConfigFile configFile = ConfigFile::required);

    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    std::vector<int> encode(const std::string& text, bool addSpecialTokens) const;
    // The text's ids with the special tokens, the text's own cut from the end so that all of
    // them number at most maxLength (the special tokens always stay).
    std::vector<int> encodeTruncated(const std::string& text, size_t maxLength) const;
    std::string decode(const std::vector<int>& ids, bool skipSpecialTokens) const;
    std::optional<int> convertTokenToId(const std::string& token) const;
    std::optional<std::string> convertIdToToken(int id) const;
    std::optional<std::string> bosToken() const;
    std::optional<std::string> eosToken() const;
    std::optional<std::string> unknownToken() const;
    // The tokenizer's end token id(s); the runtime unions them with generation_config.json's.
    std::vector<int> eosTokenIds() const;

    // Renders the folder's chat template and encodes the result without adding special
    // tokens (the templates emit the start token themselves). Throws MissingChatTemplate when
    // the folder has none.
    std::vector<int> applyChatTemplate(const nlohmann::ordered_json& messages,
                                       const nlohmann::ordered_json& tools, // null = none
                                       const nlohmann::ordered_json& additionalContext) const;

  private:
    struct Impl;
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Streams text as ids arrive, emitting only whole UTF-8 characters; special tokens are left
// out, as decode(ids, true) does. Keeps a reference to the tokenizer, which must outlive it.
class StreamingDetokenizer {
  public:
    explicit StreamingDetokenizer(const Tokenizer& tokenizer);
    // The text that the new id completes; empty while a character is still partial.
    std::string push(int id);
    // Whatever is still held back (an incomplete character decodes to U+FFFD).
    std::string finish();

  private:
    const Tokenizer& tokenizer_;
    // Ids from the last emitted boundary on; those before readOffset_ are already emitted and
    // stay only as context, so that decoding the window renders the new ids exactly as a
    // decode of the whole sequence would (leading-space rules depend on the first token).
    std::vector<int> window_;
    size_t readOffset_ = 0;
};

} // namespace haldimere::runtime
