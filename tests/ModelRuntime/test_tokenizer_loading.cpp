// Loading a tokenizer folder: what each family reports as its special tokens, and the clear
// failures for folders that are incomplete, damaged or use parts this runtime does not know.
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <sys/stat.h>

#include "ModelRuntime/tokenizer/Tokenizer.h"

using haldimere::runtime::MissingChatTemplate;
using haldimere::runtime::Tokenizer;
using haldimere::runtime::TokenizerError;

using haldimere::runtime::testing::nestedSequence;
using haldimere::runtime::testing::storiesModelFolder;

namespace {

// Small tokenizer folders under the test data directory; the id conversion test loads the
// metaspace one from here.
const std::filesystem::path fixtures = std::filesystem::path(HALDIMERE_TEST_DATA_DIR) / "tokenizer";

// A scratch model folder holding a copy of the story model's tokenizer files, for damaging.
class ScratchFolder {
  public:
    // Removes any folder left behind by an earlier run before creating it afresh, so copy_file
    // never meets an existing file. It then copies both tokenizer files from the story model, so
    // every case starts from a folder that loads and damages exactly one thing.
    explicit ScratchFolder(const std::string& name)
        : path_(std::filesystem::path(testing::TempDir()) / ("tokenizer-" + name)) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
            std::filesystem::copy_file(storiesModelFolder() / file, path_ / file);
    }
    // Runs even when an ASSERT returns early from a test, so scratch folders do not pile up in the
    // temp directory.
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }
    // Parses tokenizer.json from disk each time, so the result reflects any earlier write.
    nlohmann::json read() const {
        std::ifstream in(path_ / "tokenizer.json");
        return nlohmann::json::parse(in);
    }
    // Truncates and replaces the whole file. Cases use it for valid JSON and also for text that is
    // deliberately not JSON.
    void write(const std::string& file, const std::string& text) const {
        std::ofstream(path_ / file, std::ios::trunc) << text;
    }

  private:
    std::filesystem::path path_;
};

// Only TokenizerError is caught and turned into its message. Success yields the sentinel "loaded",
// and any other exception escapes and fails the test.
std::string loadError(const std::filesystem::path& folder) {
    try {
        Tokenizer::load(folder);
    } catch (const TokenizerError& e) {
        return e.what();
    }
    return "loaded";
}

// Each block scopes its folder, so the destructor removes it before the next block runs. These
// messages are compared whole, not as prefixes.
TEST(TokenizerLoading, MissingFilesFailWithTheirName) {
    {
        ScratchFolder folder("no-config");
        std::filesystem::remove(folder.path() / "tokenizer_config.json");
        EXPECT_EQ(loadError(folder.path()), "The model has no tokenizer_config.json.");
    }
    {
        ScratchFolder folder("no-tokenizer");
        std::filesystem::remove(folder.path() / "tokenizer.json");
        EXPECT_EQ(loadError(folder.path()), "The model has no tokenizer.json.");
    }
}

TEST(TokenizerLoading, DamagedOrUnsupportedFilesFail) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> damage; // applied to tokenizer.json
        std::string error;                           // start of the message
    };
    // Each damage touches one section of tokenizer.json. The message names the offending type, and
    // the bad regex and merge cases are caught at load rather than at encode.
    const std::vector<Case> cases = {
        {"unigram", [](auto& j) { j["model"]["type"] = "Unigram"; },
         "This model's tokenizer uses an unsupported model type: Unigram."},
        {"normalizer",
         [](auto& j) {
             j["normalizer"] = {{"type", "NFKD"}};
         },
         "This model's tokenizer uses an unsupported normalizer: NFKD."},
        {"pre-tokenizer",
         [](auto& j) {
             j["pre_tokenizer"] = {{"type", "Whitespace"}};
         },
         "This model's tokenizer uses an unsupported pre-tokenizer: Whitespace."},
        {"decoder",
         [](auto& j) {
             j["decoder"] = {{"type", "CTC"}};
         },
         "This model's tokenizer uses an unsupported decoder: CTC."},
        {"bad regex",
         [](auto& j) {
             // The unclosed group makes the split pattern fail to compile while the tokenizer
             // loads.
             j["pre_tokenizer"] = {{"type", "Split"},
                                   {"pattern", {{"Regex", "(unclosed"}}},
                                   {"behavior", "Isolated"}};
         },
         "This model's tokenizer has a split pattern that cannot be read."},
        {"merge outside vocabulary",
         [](auto& j) {
             // Both halves of this pair are absent from the story model's vocabulary.
             j["model"]["merges"].push_back({"zzz", "qqq"});
         },
         "This model's tokenizer has a merge of tokens outside its vocabulary."},
        {"merge without space", [](auto& j) { j["model"]["merges"].push_back("ab"); },
         "This model's tokenizer has a damaged merge list."},
        {"vocabulary not a map", [](auto& j) { j["model"]["vocab"] = 5; },
         "The model's tokenizer files are damaged"},
        {"missing model", [](auto& j) { j.erase("model"); },
         "The model's tokenizer files are damaged"},
    };
    for (const auto& c : cases) {
        ScratchFolder folder(c.name);
        nlohmann::json spec = folder.read();
        c.damage(spec);
        folder.write("tokenizer.json", spec.dump());
        // rfind with position 0 returns 0 only when the message begins with the expected text. For
        // example, "The model's tokenizer files are damaged: ..." matches the last two cases,
        // while any other message gives npos. loadError runs a second time only to print the
        // message.
        EXPECT_EQ(loadError(folder.path()).rfind(c.error, 0), 0u)
            << c.name << ": " << loadError(folder.path());
    }
    ScratchFolder truncated("truncated");
    // Cut off mid-object, so parsing fails before any section is examined.
    truncated.write("tokenizer.json", "{\"model\": {\"vocab\": {");
    EXPECT_EQ(loadError(truncated.path()).rfind("The model's tokenizer files are damaged", 0), 0u);
    ScratchFolder badConfig("bad-config");
    badConfig.write("tokenizer_config.json", "[1, 2");
    EXPECT_EQ(loadError(badConfig.path()).rfind("The model's tokenizer files are damaged", 0), 0u);
}

TEST(TokenizerLoading, HostileFilesFailWithASentence) {
    struct Case {
        const char* name;
        std::function<void(const ScratchFolder&)> damage;
        std::string error; // a part of the message
    };
    // The tokenizer.json of the story model with one part replaced by `json`.
    auto withPart = [](const char* part, std::string json) {
        // Dumps the parsed copy and inserts "part": json right after the opening brace, making it
        // the first key.
        return [part, json](const ScratchFolder& folder) {
            std::string text = folder.read().dump();
            const std::string key = std::string("\"") + part + "\":";
            text.insert(1, key + json + ",");
            // The copy's own entry comes later and would win: rename it out of the way.
            const size_t own = text.find(key, 1 + key.size() + json.size());
            // The search starts past the inserted key and value, so it can only find the copy's
            // original entry. When the story model has no such part, nothing is renamed.
            if (own != std::string::npos)
                text.replace(own, key.size(), std::string("\"old_") + part + "\":");
            folder.write("tokenizer.json", text);
        };
    };
    // Replaces the file with a named pipe (owner read/write). A loader that opened it for reading
    // would wait for a writer, so it must be rejected by its type.
    auto fifoAs = [](const char* name) {
        return [name](const ScratchFolder& folder) {
            std::filesystem::remove(folder.path() / name);
            ASSERT_EQ(::mkfifo((folder.path() / name).c_str(), 0600), 0);
        };
    };
    // Moves the real file to a sibling path "<folder>-<name>" outside the folder and leaves a
    // symlink to it. The target is a readable file, so only the link itself is at fault.
    auto linkAs = [](const char* name) {
        return [name](const ScratchFolder& folder) {
            const auto outside = folder.path().string() + "-" + name;
            std::filesystem::rename(folder.path() / name, outside);
            std::filesystem::create_symlink(outside, folder.path() / name);
        };
    };
    constexpr int deep = 50'000; // about 1.8 MB of nesting, as a hostile file carries
    const std::vector<Case> cases = {
        {"nested normalizers",
         withPart("normalizer", nestedSequence("normalizers", R"({"type": "NFC"})", deep)),
         "tokenizer.json nests too deeply"},
        {"nested pre-tokenizers",
         withPart("pre_tokenizer",
                  nestedSequence("pretokenizers", R"({"type": "ByteLevel"})", deep)),
         "tokenizer.json nests too deeply"},
        {"nested decoders",
         withPart("decoder", nestedSequence("decoders", R"({"type": "Fuse"})", deep)),
         "tokenizer.json nests too deeply"},
        {"nested post-processors",
         withPart("post_processor", nestedSequence("processors", R"({"type": "ByteLevel"})", deep)),
         "tokenizer.json nests too deeply"},
        {"nested config",
         [](const ScratchFolder& folder) {
             // Fifty thousand nested empty arrays: well-formed JSON that only the depth check
             // rejects.
             folder.write("tokenizer_config.json", std::string(deep, '[') + std::string(deep, ']'));
         },
         "tokenizer_config.json nests too deeply"},
        {"tokenizer.json a FIFO", fifoAs("tokenizer.json"), "tokenizer.json is not a regular file"},
        {"config a FIFO", fifoAs("tokenizer_config.json"),
         "tokenizer_config.json is not a regular file"},
        {"tokenizer.json a link", linkAs("tokenizer.json"), "tokenizer.json is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder(c.name);
        c.damage(folder);
        const std::string error = loadError(folder.path());
        // Here the expected text may appear anywhere in the message, unlike the prefix match of
        // the damaged-file cases.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // The destructor removes only the folder, so the sibling left by linkAs is removed here.
        // For cases that made none, removing an absent path does nothing.
        std::filesystem::remove(folder.path().string() + "-tokenizer.json");
    }
    // Nesting as deep as real files go still loads.
    ScratchFolder modest("modest-nesting");
    // Depth 8 loads, so the depth limit lies somewhere between 8 and 50,000.
    withPart("normalizer", nestedSequence("normalizers", R"({"type": "NFC"})", 8))(modest);
    EXPECT_EQ(loadError(modest.path()), "loaded");
}

TEST(TokenizerLoading, CostlySplitPatternsFailInsteadOfRunningOn) {
    ScratchFolder folder("costly-pattern");
    nlohmann::json spec = folder.read();
    // Nested quantifiers over letters, with a digit required at the end. On text without a digit,
    // every way of splitting the letters is tried before the match fails.
    spec["pre_tokenizer"] = {
        {"type", "Split"}, {"pattern", {{"Regex", R"((\p{L}+\s?)+\d)"}}}, {"behavior", "Isolated"}};
    folder.write("tokenizer.json", spec.dump());
    const auto tokenizer = Tokenizer::load(folder.path());
    // Each letter more doubles the backtracking: 22 letters took over a minute unbounded.
    EXPECT_NO_THROW(tokenizer->encode("abc1", false));
    try {
        // Forty letters and no digit, well beyond the 22 that took over a minute unbounded, so
        // this must hit the limit and throw.
        tokenizer->encode(std::string(40, 'a') + "!", false);
        ADD_FAILURE() << "encoded";
    } catch (const TokenizerError& e) {
        EXPECT_STREQ(
            e.what(),
            "This model's tokenizer has a split pattern that takes too long on this text.");
    }
    // The limits leave a real pattern alone on a long run of one class of characters.
    ScratchFolder real("real-pattern");
    spec = real.read();
    // Reuses spec for the second folder and switches to a ByteLevel pre-tokenizer without a prefix
    // space, a pattern of ordinary cost.
    spec["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", false}};
    real.write("tokenizer.json", spec.dump());
    const auto plain = Tokenizer::load(real.path());
    // 20,000 letters and 20,000 spaces must encode without tripping the limit that stopped the
    // costly pattern.
    EXPECT_FALSE(
        plain->encode(std::string(20'000, 'a') + " " + std::string(20'000, ' ') + "b", false)
            .empty());
}

TEST(TokenizerLoading, SpecialTokensComeFromTheConfig) {
    const auto stories = Tokenizer::load(storiesModelFolder());
    EXPECT_EQ(stories->bosToken(), "<s>");
    EXPECT_EQ(stories->eosToken(), "</s>");
    EXPECT_EQ(stories->unknownToken(), "<unk>");
    EXPECT_EQ(stories->eosTokenIds(), std::vector<int>{2});

    // A config whose end token is written as an object, without a start token.
    ScratchFolder folder("object-tokens");
    // bos_token null must read as no start token, and the end token's text is taken from the
    // object's content field.
    folder.write("tokenizer_config.json",
                 R"({"eos_token": {"content": "</s>", "lstrip": false}, "bos_token": null})");
    const auto tokenizer = Tokenizer::load(folder.path());
    EXPECT_EQ(tokenizer->bosToken(), std::nullopt);
    EXPECT_EQ(tokenizer->eosToken(), "</s>");
    // The id comes from looking "</s>" up in the copied story vocabulary, so it matches the story
    // model's end id.
    EXPECT_EQ(tokenizer->eosTokenIds(), std::vector<int>{2});
    EXPECT_EQ(tokenizer->unknownToken(), "<unk>"); // the model's own unknown token
}

TEST(TokenizerLoading, TokensAndIdsConvertBothWays) {
    const auto tokenizer = Tokenizer::load(fixtures / "metaspace");
    struct Case {
        std::string token;
        std::optional<int> id;
    };
    // The added token's id is looked up rather than fixed, and the loop then checks it converts
    // back.
    const int user = *tokenizer->convertTokenToId("<|user|>");
    for (const Case& c : std::vector<Case>{
             {"<s>", 1}, {"\u2581the", 78}, {"<|user|>", user}, {"no such token", std::nullopt}}) {
        EXPECT_EQ(tokenizer->convertTokenToId(c.token), c.id) << c.token;
        if (c.id) {
            EXPECT_EQ(tokenizer->convertIdToToken(*c.id), c.token);
        }
    }
    // Negative and oversized ids give no token instead of indexing out of range.
    EXPECT_EQ(tokenizer->convertIdToToken(-1), std::nullopt);
    EXPECT_EQ(tokenizer->convertIdToToken(1 << 30), std::nullopt);
    // Ids outside the vocabulary have no text.
    EXPECT_EQ(tokenizer->decode({-5, 1 << 30}, false), "");
}

// The story model's config has no chat template, so the dedicated MissingChatTemplate exception is
// expected here.
TEST(TokenizerLoading, FoldersWithoutChatTemplateRaiseMissingChatTemplate) {
    const auto tokenizer = Tokenizer::load(storiesModelFolder());
    const auto messages = nlohmann::ordered_json::parse(R"([{"role": "user", "content": "Hi"}])");
    EXPECT_THROW(tokenizer->applyChatTemplate(messages, nullptr, nlohmann::ordered_json::object()),
                 MissingChatTemplate);
}

TEST(TokenizerLoading, InvalidUtf8IsRepairedBeforeEncoding) {
    const auto tokenizer = Tokenizer::load(storiesModelFolder());
    // Stray bytes encode as the replacement character would, never as raw byte tokens.
    EXPECT_EQ(tokenizer->encode("a\xff"
                                "b\xe4\xb8",
                                false),
              tokenizer->encode("a\xEF\xBF\xBD"
                                "b\xEF\xBF\xBD",
                                false));
}

} // namespace
