// The tokenizer bridge passes every operation through to the library's tokenizer and turns only
// the missing-chat-template error into the runtime's own.
#include "TestFiles.h"
#include "TinyModels.h"

#include "HaldimereBridge/LocalGenerator.h"
#include "HaldimereBridge/LocalTokenizerLoader.h"
#include "ModelRuntime/tokenizer/Tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace haldimere;
using namespace haldimere::runtime::testing;

namespace {

// The stories model's tokenizer has no chat template: the second test expects NoChatTemplateError
// from it.
const std::filesystem::path stories =
    std::filesystem::path(HALDIMERE_TEST_DATA_DIR) / "models" / "stories260K";

} // namespace

// Each check compares the bridge with a runtime::Tokenizer loaded straight from the same folder,
// so the expected values come from the library itself, not from fixed literals.
TEST(TokenizerBridge, PassesEveryOperationThrough) {
    for (const auto& folder : {stories, tinyModels() / "qwen3-f32"}) {
        SCOPED_TRACE(folder.filename().string());
        auto upstream = runtime::Tokenizer::load(folder);
        auto bridge = LocalTokenizerLoader().load(folder);
        // The texts cover the empty string, non-ASCII characters and the spelling of a special
        // token, so encoding with and without special tokens can differ and both paths are
        // compared.
        for (const char* text : {"", "Once upon a time", "Ünïcode ✓ and <|im_end|> text\n\n"}) {
            for (bool special : {false, true}) {
                auto ids = upstream->encode(text, special);
                EXPECT_EQ(bridge->encode(text, special), ids);
                // Both sides decode upstream's ids, so a decode mismatch shows up even when encode
                // already differs.
                EXPECT_EQ(bridge->decode(ids, special), upstream->decode(ids, special));
            }
        }
        // The last name is in no vocabulary, so the unknown-token lookup must agree as well.
        for (const char* token : {"<s>", "</s>", "<|im_end|>", "no such token"}) {
            EXPECT_EQ(bridge->convertTokenToId(token), upstream->convertTokenToId(token));
        }
        for (int id : {0, 1, 2, 100, 278, 100000})
            EXPECT_EQ(bridge->convertIdToToken(id), upstream->convertIdToToken(id));
        EXPECT_EQ(bridge->bosToken(), upstream->bosToken());
        EXPECT_EQ(bridge->eosToken(), upstream->eosToken());
        EXPECT_EQ(bridge->unknownToken(), upstream->unknownToken());
    }
    // The chat template is compared only for qwen3-f32, because rendering with the stories
    // tokenizer throws.
    auto folder = tinyModels() / "qwen3-f32";
    nlohmann::ordered_json messages = {{{"role", "user"}, {"content", "Hi"}}};
    EXPECT_EQ(LocalTokenizerLoader().load(folder)->applyChatTemplate(
                  messages, nullptr, LocalGenerator::templateContext()),
              runtime::Tokenizer::load(folder)->applyChatTemplate(
                  messages, nullptr, LocalGenerator::templateContext()));
}

TEST(TokenizerBridge, TranslatesOnlyTheMissingTemplateError) {
    nlohmann::ordered_json messages = {{{"role", "user"}, {"content", "Hi"}}};
    auto plain = LocalTokenizerLoader().load(stories);
    EXPECT_THROW(plain->applyChatTemplate(messages, nullptr, {}), runtime::NoChatTemplateError);

    // A template that fails to render is the template's error, not a missing template: the
    // runtime must not fall back to plain text for it.
    TempFolder temp;
    auto folder = temp.path() / "model";
    std::filesystem::copy(tinyModels() / "qwen2-f32", folder);
    std::ifstream stream(folder / "tokenizer_config.json");
    auto config = nlohmann::json::parse(stream);
    // The template raises with a known message, so the handler below can tell the template's own
    // error from a translated one.
    config["chat_template"] = "{{ raise_exception('Only user turns.') }}";
    writeFile(folder / "tokenizer_config.json", config.dump());
    // Loading through LocalTokenizerLoader makes the chat session render its prompt through the
    // bridge.
    auto model = runtime::LanguageModel::load(folder, LocalTokenizerLoader());
    runtime::ChatSession chat(model, "S", {}, LocalGenerator::templateContext());
    // There are three outcomes. The prompt renders, the error comes back as NoChatTemplateError,
    // or the template's own message arrives. The specific handler must stay ahead of
    // std::exception so that a translated error is caught by it.
    try {
        chat.prompt("U");
        ADD_FAILURE() << "rendered";
    } catch (const runtime::NoChatTemplateError&) {
        ADD_FAILURE() << "translated";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("Only user turns."), std::string::npos)
            << error.what();
    }
}
