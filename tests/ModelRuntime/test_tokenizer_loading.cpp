// Loading a tokenizer folder: what each family reports as its special tokens, and the clear
// failures for folders that are incomplete, damaged or use parts this runtime does not know.
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "ModelRuntime/tokenizer/Tokenizer.h"

using haldimere::runtime::MissingChatTemplate;
using haldimere::runtime::Tokenizer;
using haldimere::runtime::TokenizerError;

using haldimere::runtime::testing::storiesModelFolder;

namespace {

const std::filesystem::path fixtures = std::filesystem::path(HALDIMERE_TEST_DATA_DIR) / "tokenizer";

// A scratch model folder holding a copy of the story model's tokenizer files, for damaging.
class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& name)
        : path_(std::filesystem::path(testing::TempDir()) / ("tokenizer-" + name)) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
            std::filesystem::copy_file(storiesModelFolder() / file, path_ / file);
    }
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }
    nlohmann::json read() const {
        std::ifstream in(path_ / "tokenizer.json");
        return nlohmann::json::parse(in);
    }
    void write(const std::string& file, const std::string& text) const {
        std::ofstream(path_ / file, std::ios::trunc) << text;
    }

  private:
    std::filesystem::path path_;
};

std::string loadError(const std::filesystem::path& folder) {
    try {
        Tokenizer::load(folder);
    } catch (const TokenizerError& e) {
        return e.what();
    }
    return "loaded";
}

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
             j["pre_tokenizer"] = {{"type", "Split"},
                                   {"pattern", {{"Regex", "(unclosed"}}},
                                   {"behavior", "Isolated"}};
         },
         "This model's tokenizer has a split pattern that cannot be read."},
        {"merge outside vocabulary",
         [](auto& j) {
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
        EXPECT_EQ(loadError(folder.path()).rfind(c.error, 0), 0u)
            << c.name << ": " << loadError(folder.path());
    }
    ScratchFolder truncated("truncated");
    truncated.write("tokenizer.json", "{\"model\": {\"vocab\": {");
    EXPECT_EQ(loadError(truncated.path()).rfind("The model's tokenizer files are damaged", 0), 0u);
    ScratchFolder badConfig("bad-config");
    badConfig.write("tokenizer_config.json", "[1, 2");
    EXPECT_EQ(loadError(badConfig.path()).rfind("The model's tokenizer files are damaged", 0), 0u);
}

TEST(TokenizerLoading, SpecialTokensComeFromTheConfig) {
    const auto stories = Tokenizer::load(storiesModelFolder());
    EXPECT_EQ(stories->bosToken(), "<s>");
    EXPECT_EQ(stories->eosToken(), "</s>");
    EXPECT_EQ(stories->unknownToken(), "<unk>");
    EXPECT_EQ(stories->eosTokenIds(), std::vector<int>{2});

    // A config whose end token is written as an object, without a start token.
    ScratchFolder folder("object-tokens");
    folder.write("tokenizer_config.json",
                 R"({"eos_token": {"content": "</s>", "lstrip": false}, "bos_token": null})");
    const auto tokenizer = Tokenizer::load(folder.path());
    EXPECT_EQ(tokenizer->bosToken(), std::nullopt);
    EXPECT_EQ(tokenizer->eosToken(), "</s>");
    EXPECT_EQ(tokenizer->eosTokenIds(), std::vector<int>{2});
    EXPECT_EQ(tokenizer->unknownToken(), "<unk>"); // the model's own unknown token
}

TEST(TokenizerLoading, TokensAndIdsConvertBothWays) {
    const auto tokenizer = Tokenizer::load(fixtures / "metaspace");
    struct Case {
        std::string token;
        std::optional<int> id;
    };
    const int user = *tokenizer->convertTokenToId("<|user|>");
    for (const Case& c : std::vector<Case>{
             {"<s>", 1}, {"\u2581the", 78}, {"<|user|>", user}, {"no such token", std::nullopt}}) {
        EXPECT_EQ(tokenizer->convertTokenToId(c.token), c.id) << c.token;
        if (c.id) {
            EXPECT_EQ(tokenizer->convertIdToToken(*c.id), c.token);
        }
    }
    EXPECT_EQ(tokenizer->convertIdToToken(-1), std::nullopt);
    EXPECT_EQ(tokenizer->convertIdToToken(1 << 30), std::nullopt);
    // Ids outside the vocabulary have no text.
    EXPECT_EQ(tokenizer->decode({-5, 1 << 30}, false), "");
}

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
