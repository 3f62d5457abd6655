// BERT's WordPiece tokenizer against Hugging Face's tokenizers library on the shared corpus and
// a few texts aimed at WordPiece itself, for each way tokenizer.json can configure the BERT
// normaliser and post-processor; and the load errors of a WordPiece file.
#include <gtest/gtest.h>

#include <fstream>

#include "ModelRuntime/tokenizer/Tokenizer.h"
#include "ReferenceTokenizer.h"
#include "TestFiles.h"

using haldimere::runtime::Tokenizer;
using haldimere::runtime::TokenizerError;
using namespace haldimere::runtime::testing;

namespace {

// Root of the tokenizer fixtures; the WordPiece file and the shared corpus both sit under it.
const std::filesystem::path fixtures = std::filesystem::path(HALDIMERE_TEST_DATA_DIR) / "tokenizer";

// Parses the file again on every call, so each variant and each error case edits its own copy.
nlohmann::json baseFile() {
    std::ifstream in(fixtures / "wordpiece" / "tokenizer.json");
    return nlohmann::json::parse(in);
}

// One configuration under test; its name also names the instantiated test.
struct Variant {
    const char* name;
    // Applied to the fixture's tokenizer.json before both tokenizers read it.
    void (*edit)(nlohmann::json& file);
};

// Lets GoogleTest print a parameter by its name instead of as raw bytes.
void PrintTo(const Variant& variant, std::ostream* out) {
    *out << variant.name;
}

// The first entry keeps the fixture unchanged; each other entry overrides only the settings it
// names, so all remaining settings come from the fixture.
const Variant variants[] = {
    {"LowerCaseStripsAccents", [](nlohmann::json&) {}},
    {"CasedKeepsAccents",
     [](nlohmann::json& file) {
         file["normalizer"]["lowercase"] = false;
         file["normalizer"]["strip_accents"] = false;
     }},
    {"CasedStripsAccentsWithoutCleaningOrIdeographs",
     [](nlohmann::json& file) {
         file["normalizer"]["lowercase"] = false;
         file["normalizer"]["strip_accents"] = true;
         file["normalizer"]["clean_text"] = false;
         file["normalizer"]["handle_chinese_chars"] = false;
     }},
    {"LowerCaseKeepsAccents",
     [](nlohmann::json& file) { file["normalizer"]["strip_accents"] = false; }},
    {"BertProcessingAndShortWords",
     [](nlohmann::json& file) {
         // Each entry pairs a special token with its id, and the word length limit drops to 8
         // characters, so longer words in the texts reach it.
         file["post_processor"] = {
             {"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}};
         file["model"]["max_input_chars_per_word"] = 8;
     }},
};

// Texts for what the shared corpus touches only in passing: greedy longest matches, words that
// no sequence of pieces covers, continuation pieces, accents in every position, punctuation
// inside words.
const char* wordPieceTexts[] = {
    "unhelpful helpfulness restless",
    "xqzv hello",
    "Résumé RÉSUMÉ resume Café CAFÉ",
    "Straße STRASSE grüß Grüß",
    "hello,world!hello...world",
    "a##b ## ###",
    "[CLS] [SEP] [UNK] [PAD] [MASK] [cls]",
    "ǅ ǲ ß ẞ İ ı Σ σ ς ΣΑΣ",
    "ｈｅｌｌｏ ＷＯＲＬＤ",
    "日本語のテキスト中文文件",
    "hello\u00adworld zero\u200bwidth",
    "averyveryveryverylongword hello",
};

class WordPieceReference : public ::testing::TestWithParam<Variant> {};

TEST_P(WordPieceReference, GivesTheReferenceLibrarysIds) {
    // Without the reference library nothing can be compared, so the test is skipped rather than
    // failed.
    if (!referenceTokenizerAvailable())
        GTEST_SKIP() << "reference packages not installed (run scripts/install-deps)";
    TempFolder folder;
    nlohmann::json file = baseFile();
    GetParam().edit(file);
    // The edited file is written out so that this library and the reference script read the same
    // bytes.
    writeFile(folder.path() / "tokenizer.json", file.dump());

    std::ifstream corpusFile(fixtures / "corpus.json");
    auto texts = nlohmann::json::parse(corpusFile).get<std::vector<std::string>>();
    // The WordPiece texts go after the corpus, so the reference's i-th result belongs to texts[i].
    texts.insert(texts.end(), std::begin(wordPieceTexts), std::end(wordPieceTexts));
    writeFile(folder.path() / "corpus.json", nlohmann::json(texts).dump());

    const nlohmann::json reference =
        referenceTokenization(folder.path() / "tokenizer.json", folder.path() / "corpus.json");
    // A failed reference script gives something other than an array, which stops the test before
    // the loop reads from it.
    ASSERT_TRUE(reference.is_array()) << "the reference script failed";
    // Equal sizes keep reference[i] in range for every text.
    ASSERT_EQ(reference.size(), texts.size());

    // An encoder's folder carries no tokenizer_config.json.
    const auto tokenizer = Tokenizer::load(folder.path(), Tokenizer::ConfigFile::optional);
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "text " << i << ": " << texts[i]);
        const auto& expected = reference[i];
        const auto ids = tokenizer->encode(texts[i], false);
        // Every text is checked four ways: ids without and with special tokens, and decoding them
        // with special tokens kept and skipped.
        const auto withSpecial = tokenizer->encode(texts[i], true);
        EXPECT_EQ(ids, expected.at("ids").get<std::vector<int>>());
        EXPECT_EQ(withSpecial, expected.at("idsWithSpecialTokens").get<std::vector<int>>());
        EXPECT_EQ(tokenizer->decode(ids, false), expected.at("decoded").get<std::string>());
        EXPECT_EQ(tokenizer->decode(withSpecial, true),
                  expected.at("decodedSkippingSpecialTokens").get<std::string>());
    }
}

// Naming each instantiation after its variant makes a failure report show which configuration
// failed.
INSTANTIATE_TEST_SUITE_P(Configurations, WordPieceReference, ::testing::ValuesIn(variants),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                             return std::string(info.param.name);
                         });

// Returns the message of the TokenizerError that the load throws, or an empty string when the load
// succeeds; errors of any other type still propagate.
std::string loadError(const nlohmann::json& file, Tokenizer::ConfigFile configFile) {
    TempFolder folder;
    writeFile(folder.path() / "tokenizer.json", file.dump());
    try {
        Tokenizer::load(folder.path(), configFile);
    } catch (const TokenizerError& error) {
        return error.what();
    }
    return "";
}

TEST(WordPieceLoading, RefusesBrokenFilesWithASentence) {
    nlohmann::json noUnknown = baseFile();
    // The unknown token's name is changed to one that is not in the vocabulary.
    noUnknown["model"]["unk_token"] = "[NOPE]";
    EXPECT_EQ(loadError(noUnknown, Tokenizer::ConfigFile::optional),
              "This model's tokenizer does not have its unknown token [NOPE] in its vocabulary.");

    nlohmann::json noVocabulary = baseFile();
    noVocabulary["model"].erase("vocab");
    EXPECT_EQ(loadError(noVocabulary, Tokenizer::ConfigFile::optional),
              "The model's tokenizer files are damaged: the vocabulary is missing or malformed.");

    nlohmann::json badFlag = baseFile();
    // A string where the normaliser expects a boolean.
    badFlag["normalizer"]["lowercase"] = "yes";
    EXPECT_EQ(loadError(badFlag, Tokenizer::ConfigFile::optional),
              "This model's tokenizer has a normalizer setting lowercase that is not true or "
              "false.");

    // A generating model's folder still needs its tokenizer_config.json.
    EXPECT_EQ(loadError(baseFile(), Tokenizer::ConfigFile::required),
              "The model has no tokenizer_config.json.");
}

} // namespace
