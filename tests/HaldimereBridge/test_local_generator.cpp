// The Generator over the local runtime: the real stories260K model reproduces its reference
// greedy output, the plain-text fallback serves a folder without a chat template, and each call
// is a fresh chat with the bridge's settings.
#include "TestFiles.h"
#include "TinyModels.h"

#include "HaldimereBridge/LocalGenerator.h"
#include "HaldimereBridge/LocalTokenizerLoader.h"
#include "ModelRuntime/IncrementalDecoder.h"
#include "ModelRuntime/tokenizer/Tokenizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

using namespace haldimere;
using namespace haldimere::runtime::testing;
using runtime::LanguageModel;

namespace {

// Checks LocalGenerator and the runtime pieces it rests on: LanguageModel::load with
// LocalTokenizerLoader, ChatSession with the bridge's template context, and IncrementalDecoder.
// Several tests rebuild by hand what generate should do, a ChatSession plus parameters(limit), and
// compare the token ids or text, so generate is held to those runtime calls. Progress records each
// streamed text, so a test can check that every call carries the whole reply so far and count the
// calls made before a stop or failure. FailingTokenizer and FailingLoader share an atomic flag
// with the test, so decoding can be broken midway through a reply.
const std::filesystem::path stories =
    std::filesystem::path(HALDIMERE_TEST_DATA_DIR) / "models" / "stories260K";

// Reads the reference cases; each holds a prompt, its expected prompt ids and the expected greedy
// ids.
nlohmann::json storiesReference() {
    std::ifstream stream(std::filesystem::path(HALDIMERE_TEST_DATA_DIR) / "models" /
                         "stories260K.expected.json");
    return nlohmann::json::parse(stream);
}

// Records every onToken call.
struct Progress {
    std::vector<std::string> calls;
    // The lambda captures this, so the Progress must outlive every use of the callback.
    TokenCallback callback() {
        return [this](const std::string& text) { calls.push_back(text); };
    }
};

} // namespace

TEST(LocalGenerator, StoriesModelReproducesItsReferenceGreedily) {
    auto model = LanguageModel::load(stories, LocalTokenizerLoader());
    const nlohmann::json expected = storiesReference();
    for (const auto& reference : expected["cases"]) {
        SCOPED_TRACE(reference["prompt"].get<std::string>());
        auto prompt = model->tokenizer().encode(reference["prompt"], true);
        // The prompt ids must match before the greedy ids are compared; ASSERT ends the whole test
        // on a mismatch.
        ASSERT_EQ(prompt, reference["prompt_ids"].get<std::vector<int>>());
        auto greedyIds = reference["greedy_ids"].get<std::vector<int>>();
        runtime::GenerateParameters greedy;
        // maxTokens is the reference length, so both sequences cover the same number of steps.
        greedy.maxTokens = static_cast<int>(greedyIds.size());
        EXPECT_EQ(model->generate(prompt, greedy, {}), greedyIds);
    }
}

TEST(LocalGenerator, FolderWithoutChatTemplateAnswersFromThePlainText) {
    auto model = LanguageModel::load(stories, LocalTokenizerLoader());
    const auto& tokenizer = model->tokenizer();
    // The error is checked twice: its message inside, then its type by rethrowing it to
    // EXPECT_THROW.
    EXPECT_THROW(
        {
            try {
                tokenizer.applyChatTemplate(nlohmann::ordered_json::array(), nullptr,
                                            LocalGenerator::templateContext());
            } catch (const runtime::NoChatTemplateError& error) {
                EXPECT_STREQ(error.what(), "This tokenizer does not have a chat template.");
                throw;
            }
        },
        runtime::NoChatTemplateError);
    struct Case {
        const char* system;
        const char* user;
        const char* plainText;
    };
    // With an empty system text the plain prompt is the user text alone; otherwise it is the
    // system text, a blank line, then the user text, as in "Tell a story.\n\nLily's mom said".
    for (const Case& c :
         {Case{"", "Once upon a time", "Once upon a time"},
          Case{"Tell a story.", "Lily's mom said", "Tell a story.\n\nLily's mom said"}}) {
        SCOPED_TRACE(c.plainText);
        runtime::ChatSession chat(model, c.system, {}, LocalGenerator::templateContext());
        EXPECT_EQ(chat.prompt(c.user), tokenizer.encode(c.plainText, true));
    }
    LocalGenerator generator(model, "stories260K", 7);
    EXPECT_FALSE(generator.generate("", "Once upon a time", 20, {}).empty());
}

TEST(LocalGenerator, StreamsTheWholeTextSoFarAndStopsAtTheTokenLimit) {
    auto model = LanguageModel::load(stories, LocalTokenizerLoader());
    LocalGenerator generator(model, "stories260K", 11);
    for (int limit : {1, 5, 60}) {
        SCOPED_TRACE(limit);
        Progress progress;
        std::string reply = generator.generate("", "The little dog", limit, progress.callback());
        // The same draws through the runtime directly: at most `limit` tokens, the same text.
        runtime::ChatSession chat(model, "", generator.parameters(limit),
                                  LocalGenerator::templateContext());
        auto tokens = model->generate(chat.prompt("The little dog"), generator.parameters(limit),
                                      model->eosTokenIds());
        EXPECT_LE(tokens.size(), static_cast<size_t>(limit));
        EXPECT_EQ(reply, model->tokenizer().decode(tokens, false));
        ASSERT_FALSE(progress.calls.empty());
        // Each call must be longer than the one before and begin with it, as "The" then "The dog".
        for (size_t i = 1; i < progress.calls.size(); ++i) {
            EXPECT_GT(progress.calls[i].size(), progress.calls[i - 1].size());
            EXPECT_EQ(
                progress.calls[i].compare(0, progress.calls[i - 1].size(), progress.calls[i - 1]),
                0);
        }
        // The final call carries the whole reply that generate returns.
        EXPECT_EQ(progress.calls.back(), reply);
    }
}

TEST(LocalGenerator, AStopRequestEndsTheCallAtTheNextSafePoint) {
    // A copy of the stories model whose chat template would loop until its step budget ran out.
    TempFolder temp;
    const auto folder = temp.path() / "stories";
    std::filesystem::copy(stories, folder, std::filesystem::copy_options::recursive);
    // A template that loops 100000000 times before it emits anything, so a stop can arrive while
    // it renders.
    writeFile(folder / "chat_template.jinja",
              "{% for i in range(100000000) %}{% endfor %}{{ messages[0].content }}");
    auto model = LanguageModel::load(folder, LocalTokenizerLoader());
    auto plain = LanguageModel::load(stories, LocalTokenizerLoader());
    struct Case {
        const char* what;
        std::shared_ptr<const LanguageModel> model;
        size_t stopAfterPieces;
    };
    for (const Case& c :
         {Case{"while the template renders", model, 0}, Case{"between tokens", plain, 3}}) {
        SCOPED_TRACE(c.what);
        Progress progress;
        LocalGenerator generator(c.model, "stories260K", 5,
                                 [&] { return progress.calls.size() >= c.stopAfterPieces; });
        try {
            generator.generate("", "Once upon a time", 200, progress.callback());
            // Reached only if generate returned instead of throwing Cancelled.
            ADD_FAILURE() << "not stopped";
        } catch (const runtime::Cancelled&) {
        }
        EXPECT_EQ(progress.calls.size(), c.stopAfterPieces);
    }
}

TEST(LocalGenerator, EachCallIsAFreshChatWithTheBridgeContext) {
    auto model = LanguageModel::load(tinyModels() / "qwen3-f32", LocalTokenizerLoader());
    LocalGenerator generator(model, "tiny", 3);
    std::string first = generator.generate("You are terse.", "Hello there", 24, {});
    std::string other = generator.generate("You are verbose.", "Hello there", 24, {});
    std::string again = generator.generate("You are terse.", "Hello there", 24, {});
    // Identical inputs give identical text, so the call in between left nothing behind that
    // changes a later call.
    EXPECT_EQ(first, again);
    EXPECT_EQ(generator.modelName(), "tiny");

    // enable_thinking reaches the template as the boolean false: the template closes an empty
    // thinking block only for `enable_thinking is false`.
    runtime::ChatSession chat(model, "S", {}, LocalGenerator::templateContext());
    EXPECT_EQ(
        chat.prompt("U"),
        model->tokenizer().encode("<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n"
                                  "<|im_start|>assistant\n<think>\n\n</think>\n\n",
                                  false));
    // The second check pins the type, so a value that only compares equal to false does not pass.
    EXPECT_EQ(LocalGenerator::templateContext()["enable_thinking"], false);
    EXPECT_TRUE(LocalGenerator::templateContext()["enable_thinking"].is_boolean());
}

TEST(LocalGenerator, EndTokensAreTheUnionOfGenerationConfigAndTokenizer) {
    // The tiny models' generation_config.json names <|endoftext|>; their tokenizer's end token
    // is <|im_end|>.
    auto model = LanguageModel::load(tinyModels() / "qwen2-q4", LocalTokenizerLoader());
    const auto& tokenizer = model->tokenizer();
    // The expected order is the generation config's end token first, then the tokenizer's.
    std::vector<int> expected = {*tokenizer.convertTokenToId("<|endoftext|>"),
                                 *tokenizer.convertTokenToId("<|im_end|>")};
    EXPECT_EQ(model->eosTokenIds(), expected);
}

TEST(LocalGenerator, FolderWithoutTokenizerConfigurationFailsToLoad) {
    TempFolder temp;
    auto folder = temp.path() / "stories";
    std::filesystem::copy(stories, folder);
    // Adds owner permissions to the copied folder so that a file inside it can be removed.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    std::filesystem::remove(folder / "tokenizer_config.json");
    EXPECT_THROW(LanguageModel::load(folder, LocalTokenizerLoader()), runtime::TokenizerError);
}

namespace {

// A tokenizer whose decoding fails once told to, for a reply stream that breaks midway.
class FailingTokenizer : public IdOnlyTokenizer {
  public:
    explicit FailingTokenizer(std::atomic<bool>& fail) : fail_(fail) {}
    // Every text encodes to the same three ids.
    std::vector<int> encode(const std::string&, bool) const override { return {1, 2, 3}; }
    std::string decode(const std::vector<int>& ids, bool) const override {
        if (fail_) throw std::runtime_error("The reply stream broke.");
        // Returns one 'a' per id, so decoding a growing id list yields "a", then "aa".
        return std::string(ids.size(), 'a');
    }

  private:
    // Refers to the test's flag, which must outlive the tokenizer and its loader.
    std::atomic<bool>& fail_;
};

class FailingLoader : public runtime::TokenizerLoader {
  public:
    explicit FailingLoader(std::atomic<bool>& fail) : fail_(fail) {}
    std::unique_ptr<runtime::ModelTokenizer> load(const std::filesystem::path&) const override {
        return std::make_unique<FailingTokenizer>(fail_);
    }

  private:
    std::atomic<bool>& fail_;
};

} // namespace

TEST(LocalGenerator, AStreamErrorEndsTheCallAfterThePiecesSoFar) {
    std::atomic<bool> fail{false};
    auto model = LanguageModel::load(tinyModels() / "llama-bf16", FailingLoader(fail));
    LocalGenerator generator(model, "tiny", 5);
    std::vector<std::string> calls;
    try {
        generator.generate("S", "U", 20, [&](const std::string& text) {
            calls.push_back(text);
            // Set after the second piece, so the next decode throws and calls stays at {"a",
            // "aa"}.
            if (calls.size() == 2) fail = true;
        });
        ADD_FAILURE() << "returned";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The reply stream broke.");
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "aa"}));
}

TEST(LocalGenerator, StreamedPiecesNeverSplitACharacter) {
    // Both tokenizers spell "✓" and "é" as single-byte tokens: byte-level, and byte fallback.
    for (const auto& folder : {stories, tinyModels() / "qwen3-f32"}) {
        SCOPED_TRACE(folder.filename().string());
        // The tokenizer is loaded directly, without a model, to drive IncrementalDecoder by hand.
        auto tokenizer = LocalTokenizerLoader().load(folder);
        const std::string text = "Lily ✓ saw a café.";
        std::vector<int> ids = tokenizer->encode(text, false);
        runtime::IncrementalDecoder decoder(*tokenizer);
        std::vector<std::string> pieces;
        for (int id : ids)
            pieces.push_back(decoder.push(id));
        // finish returns whatever bytes the decoder still holds after the last id.
        pieces.push_back(decoder.finish());
        std::string joined;
        for (const std::string& piece : pieces) {
            joined += piece;
            // A piece ends on a character boundary: its last lead byte has all its followers.
            size_t lead = piece.find_last_not_of(
                std::string("\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f"
                            "\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9a\x9b\x9c\x9d\x9e\x9f"
                            "\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf"
                            "\xb0\xb1\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xbb\xbc\xbd\xbe\xbf"));
            // No lead byte means the piece is empty or holds only continuation bytes, and only the
            // empty piece passes.
            if (lead == std::string::npos) {
                EXPECT_TRUE(piece.empty()) << "a piece of continuation bytes only";
                continue;
            }
            unsigned char first = static_cast<unsigned char>(piece[lead]);
            // UTF-8 lead-byte ranges give the character's length; a lead of at least 0xE0 but
            // below 0xF0 needs exactly three bytes from the lead to the piece's end.
            size_t length = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
            EXPECT_EQ(piece.size() - lead, length) << piece;
        }
        // Joining the pieces must give the full decode, so incremental decoding neither drops nor
        // repeats bytes.
        EXPECT_EQ(joined, tokenizer->decode(ids, false));
        EXPECT_NE(joined.find("✓"), std::string::npos);
    }
}
