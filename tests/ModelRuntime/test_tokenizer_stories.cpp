// The tokenizer on the small real story model: its prompts must encode to the ids the model's
// original program used, and its generations must decode to the text that program printed.
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "ModelRuntime/tokenizer/Tokenizer.h"
#include "ModelRuntime/tokenizer/Utf8.h"

using haldimere::runtime::MissingChatTemplate;
using haldimere::runtime::StreamingDetokenizer;
using haldimere::runtime::Tokenizer;

using haldimere::runtime::testing::storiesExpectedFile;
using haldimere::runtime::testing::storiesModelFolder;

namespace {

nlohmann::json expectedCases() {
    std::ifstream in(storiesExpectedFile());
    return nlohmann::json::parse(in).at("cases");
}

// The original program leaves unprintable single byte tokens out of its printout, so only
// generations without byte tokens (ids 3 to 258) can be compared as text. Its printout ends
// with a line feed of its own.
bool hasByteTokens(const std::vector<int>& ids) {
    for (const int id : ids)
        if (id >= 3 && id <= 258) return true;
    return false;
}

} // namespace

TEST(StoriesTokenizer, PromptsEncodeToTheOriginalIds) {
    const auto tokenizer = Tokenizer::load(storiesModelFolder());
    for (const auto& c : expectedCases()) {
        const auto prompt = c.at("prompt").get<std::string>();
        const auto expected = c.at("prompt_ids").get<std::vector<int>>();
        EXPECT_EQ(tokenizer->encode(prompt, true), expected) << prompt;
        EXPECT_EQ(tokenizer->encode(prompt, false),
                  std::vector<int>(expected.begin() + 1, expected.end()))
            << prompt;
    }
}

TEST(StoriesTokenizer, GenerationsDecodeToTheOriginalText) {
    const auto tokenizer = Tokenizer::load(storiesModelFolder());
    int compared = 0;
    for (const auto& c : expectedCases()) {
        auto ids = c.at("prompt_ids").get<std::vector<int>>();
        const auto generated = c.at("greedy_ids").get<std::vector<int>>();
        ids.insert(ids.end(), generated.begin(), generated.end());
        if (hasByteTokens(ids)) continue;
        ++compared;
        auto text = c.at("text").get<std::string>();
        ASSERT_EQ(text.back(), '\n');
        text.pop_back();
        EXPECT_EQ(tokenizer->decode(ids, true), text);
        // Without skipping, the start token shows and the first word keeps its space.
        EXPECT_EQ(tokenizer->decode(ids, false), "<s> " + text);

        StreamingDetokenizer stream(*tokenizer);
        std::string streamed;
        for (const int id : ids)
            streamed += stream.push(id);
        streamed += stream.finish();
        EXPECT_EQ(streamed, text);
    }
    EXPECT_GT(compared, 0);
}

namespace {

TEST(StoriesTokenizer, RandomTextSurvivesTheRoundTrip) {
    // Byte fallback covers every character, so any text comes back whole, and stray bytes come
    // back as the replacement character. Built from fragments that stress the edges.
    const std::vector<std::string> fragments = {"a",
                                                "Z",
                                                " ",
                                                "  ",
                                                "\n",
                                                "\t",
                                                "\r\n",
                                                "once",
                                                " upon",
                                                "é",
                                                "日本",
                                                "😀",
                                                "\u0301",
                                                std::string(1, '\0'),
                                                "42",
                                                "\xff",
                                                "\xc3",
                                                "\xe4\xb8",
                                                "\xf0\x9f\x98",
                                                "\x80",
                                                "\xed\xa0\x80",
                                                ".",
                                                "'s",
                                                "\u00a0"};
    const auto tokenizer = Tokenizer::load(storiesModelFolder());
    std::mt19937 random(1234);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i)
            text += fragments[random() % fragments.size()];
        SCOPED_TRACE(testing::PrintToString(text));
        const auto ids = tokenizer->encode(text, false);
        EXPECT_EQ(tokenizer->decode(ids, false), haldimere::runtime::tokenizer::repairUtf8(text));
    }
}

} // namespace
