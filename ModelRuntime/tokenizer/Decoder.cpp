// Decoders: ByteLevel, Metaspace, Replace, ByteFallback, Fuse, Strip, WordPiece and Sequence. Bytes
// that do not form valid UTF-8 come out as U+FFFD, so decoded text is always valid UTF-8.
#include "ModelRuntime/tokenizer/Decoder.h"

#include "ModelRuntime/tokenizer/ByteLevel.h"
#include "ModelRuntime/tokenizer/Normalizer.h"
#include "ModelRuntime/tokenizer/Tokenizer.h"
#include "ModelRuntime/tokenizer/Utf8.h"

namespace haldimere::runtime::tokenizer {

namespace {

// The UTF-8 bytes of U+FFFD.
const std::string replacementCharacter = "\xEF\xBF\xBD";

class ByteLevelDecoder final : public Decoder {
  public:
    // Turns every token back into bytes and joins all of them into a single string. After this
    // step there is exactly one token.
    void decode(std::vector<std::string>& tokens) const override {
        std::string bytes;
        for (const auto& token : tokens) {
            // A token with characters outside the byte alphabet (an added token, say) keeps its
            // own text.
            std::string mapped;
            bool all = true;
            // The loop stops at the first character outside the alphabet, and the whole token is
            // then kept unchanged.
            for (size_t pos = 0; pos < token.size() && all;) {
                const auto byte = byteLevelToByte(nextCodePoint(token, pos));
                if (byte)
                    mapped += static_cast<char>(*byte);
                else
                    all = false;
            }
            bytes += all ? mapped : token;
        }
        // Bytes are joined across tokens before the UTF-8 repair. A multi-byte character whose
        // bytes came in two tokens therefore comes out whole.
        tokens.assign(1, repairUtf8(bytes));
    }
};

class Metaspace final : public Decoder {
  public:
    Metaspace(std::string replacement, bool stripFirst)
        : replacement_(std::move(replacement)), stripFirst_(stripFirst) {}
    // Every replacement becomes a space, except in the first token when stripFirst_ is set, where
    // it is removed. For example, "▁Hello" and "▁world" become "Hello" and " world".
    void decode(std::vector<std::string>& tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i)
            replaceAll(tokens[i], replacement_, i == 0 && stripFirst_ ? "" : " ");
    }

  private:
    std::string replacement_;
    bool stripFirst_; // the prefix space added when encoding goes away again
};

class Replace final : public Decoder {
  public:
    Replace(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
    void decode(std::vector<std::string>& tokens) const override {
        for (auto& token : tokens)
            replaceAll(token, from_, to_);
    }

  private:
    std::string from_, to_;
};

// "<0xHH>" tokens become their byte; a run of them that is not valid UTF-8 becomes one
// U+FFFD per byte.
class ByteFallback final : public Decoder {
  public:
    // Collects consecutive byte tokens into one run and flushes it at the next other token or at
    // the end. Three byte tokens forming one valid 3-byte sequence become one token. A lone lead
    // byte becomes one U+FFFD.
    void decode(std::vector<std::string>& tokens) const override {
        std::vector<std::string> out;
        out.reserve(tokens.size());
        std::string run;
        size_t runLength = 0;
        auto flush = [&] {
            if (runLength == 0) return;
            if (isValidUtf8(run)) {
                out.push_back(run);
            } else {
                for (size_t i = 0; i < runLength; ++i)
                    out.push_back(replacementCharacter);
            }
            run.clear();
            runLength = 0;
        };
        for (auto& token : tokens) {
            if (const int byte = byteOf(token); byte >= 0) {
                run += static_cast<char>(byte);
                ++runLength;
            } else {
                flush();
                out.push_back(std::move(token));
            }
        }
        flush();
        tokens = std::move(out);
    }

  private:
    // Accepts only exactly six characters of the form "<0xHH>", with hex digits in either case.
    // For example, "<0x4a>" gives 74, while anything else gives -1 and is kept as text.
    static int byteOf(const std::string& token) {
        if (token.size() != 6 || token.compare(0, 3, "<0x") != 0 || token[5] != '>') return -1;
        int value = 0;
        for (size_t i = 3; i < 5; ++i) {
            const char c = token[i];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else
                return -1;
            value = value * 16 + digit;
        }
        return value;
    }
};

class Fuse final : public Decoder {
  public:
    // Concatenates every token into a single token, so later steps see only one.
    void decode(std::vector<std::string>& tokens) const override {
        std::string joined;
        for (const auto& token : tokens)
            joined += token;
        tokens.assign(1, std::move(joined));
    }
};

// Removes up to `start` leading and `stop` trailing copies of a character from every token.
class Strip final : public Decoder {
  public:
    Strip(std::string content, size_t start, size_t stop)
        : content_(std::move(content)), start_(start), stop_(stop) {}
    void decode(std::vector<std::string>& tokens) const override {
        // Empty content is treated as nothing to strip.
        if (content_.empty()) return;
        for (auto& token : tokens) {
            size_t begin = 0, end = token.size();
            // Removes at most start_ leading copies. For example, with content "_" and start 1,
            // the token "__a" becomes "_a".
            for (size_t i = 0; i < start_ && token.compare(begin, content_.size(), content_) == 0 &&
                               begin + content_.size() <= end;
                 ++i)
                begin += content_.size();
            // The end >= begin + size check keeps trailing removal from reaching into text already
            // stripped at the front.
            for (size_t i = 0; i < stop_ && end >= begin + content_.size() &&
                               token.compare(end - content_.size(), content_.size(), content_) == 0;
                 ++i)
                end -= content_.size();
            token = token.substr(begin, end - begin);
        }
    }

  private:
    std::string content_;
    size_t start_, stop_;
};

class Sequence final : public Decoder {
  public:
    explicit Sequence(std::vector<std::unique_ptr<Decoder>> steps) : steps_(std::move(steps)) {}
    // Steps run in list order, each working on the previous step's output.
    void decode(std::vector<std::string>& tokens) const override {
        for (const auto& step : steps_)
            step->decode(tokens);
    }

  private:
    std::vector<std::unique_ptr<Decoder>> steps_;
};

// WordPiece: continuation pieces join the piece before them without their prefix, every other
// piece after the first is preceded by a space; with cleanup, the spaces that this puts before
// punctuation and English contractions come out again.
class WordPieceDecoder final : public Decoder {
  public:
    WordPieceDecoder(std::string prefix, bool cleanup)
        : prefix_(std::move(prefix)), cleanup_(cleanup) {}
    // The first token is left as it is. For example, "un", "##aff" and "able" become "un", "aff"
    // and " able". With an empty prefix, every later token gains a space.
    void decode(std::vector<std::string>& tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            std::string& token = tokens[i];
            if (i != 0) {
                if (!prefix_.empty() && token.starts_with(prefix_))
                    token.erase(0, prefix_.size());
                else
                    token = " " + token;
            }
            if (cleanup_) {
                // The fixes act within one token only, after its leading space has been added. For
                // example, a later token "," becomes " ," and then ",". The fixes apply in list
                // order.
                static const std::pair<const char*, const char*> fixes[] = {
                    {" .", "."},   {" ?", "?"},     {" !", "!"},    {" ,", ","},
                    {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},  {" do not", " don't"},
                    {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
                for (const auto& [from, to] : fixes)
                    replaceAll(token, from, to);
            }
        }
    }

  private:
    std::string prefix_;
    bool cleanup_;
};

} // namespace

std::unique_ptr<Decoder> Decoder::fromJson(const nlohmann::json& entry) {
    // A null entry means no decoder, and the caller gets nullptr. A missing "type" reads as "" and
    // falls through to the throw below.
    if (entry.is_null()) return nullptr;
    const std::string type = entry.value("type", "");
    if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
    if (type == "Metaspace") {
        // When prepend_scheme is present, it overrides add_prefix_space: every scheme except
        // "never" strips the first space.
        bool stripFirst = entry.value("add_prefix_space", true);
        if (entry.contains("prepend_scheme"))
            stripFirst = entry.value("prepend_scheme", "") != "never";
        return std::make_unique<Metaspace>(entry.value("replacement", "\u2581"), stripFirst);
    }
    if (type == "Replace")
        return std::make_unique<Replace>(literalPattern(entry.at("pattern"), "decoder"),
                                         entry.at("content").get<std::string>());
    if (type == "ByteFallback") return std::make_unique<ByteFallback>();
    if (type == "WordPiece")
        return std::make_unique<WordPieceDecoder>(entry.value("prefix", std::string("##")),
                                                  entry.value("cleanup", true));
    if (type == "Fuse") return std::make_unique<Fuse>();
    if (type == "Strip")
        return std::make_unique<Strip>(entry.at("content").get<std::string>(),
                                       entry.value("start", size_t{0}),
                                       entry.value("stop", size_t{0}));
    if (type == "Sequence") {
        std::vector<std::unique_ptr<Decoder>> steps;
        // Null entries in "decoders" yield nullptr and are left out of the sequence.
        for (const auto& step : entry.at("decoders"))
            if (auto decoder = fromJson(step)) steps.push_back(std::move(decoder));
        return std::make_unique<Sequence>(std::move(steps));
    }
    // Any type not matched above, including an empty one, is rejected here.
    throw TokenizerError("This model's tokenizer uses an unsupported decoder: " + type + ".");
}

} // namespace haldimere::runtime::tokenizer
