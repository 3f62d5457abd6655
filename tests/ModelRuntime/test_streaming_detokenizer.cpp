// Streaming detokenization: text comes out as ids arrive, only in whole UTF-8 characters, and
// adds up to what decoding all ids at once gives.
#include "TestFiles.h"

#include <gtest/gtest.h>

#include "ModelRuntime/tokenizer/Tokenizer.h"
#include "ModelRuntime/tokenizer/Utf8.h"

using haldimere::runtime::StreamingDetokenizer;
using haldimere::runtime::Tokenizer;
using haldimere::runtime::tokenizer::isValidUtf8;

using haldimere::runtime::testing::storiesModelFolder;

namespace {

std::vector<std::string> stream(const Tokenizer& tokenizer, const std::vector<int>& ids) {
    StreamingDetokenizer detokenizer(tokenizer);
    std::vector<std::string> pieces;
    for (const int id : ids)
        pieces.push_back(detokenizer.push(id));
    pieces.push_back(detokenizer.finish());
    return pieces;
}

TEST(StreamingDetokenizer, EmitsWordsWithTheirLeadingSpaces) {
    const auto tokenizer = Tokenizer::load(storiesModelFolder());
    // The story model's vocabulary: 403 "▁Once", 407 "▁upon", 261 "▁a", 378 "▁time".
    EXPECT_EQ(stream(*tokenizer, {403, 407, 261, 378}),
              (std::vector<std::string>{"Once", " upon", " a", " time", ""}));
    // The start token is skipped and does not keep the first word's space.
    EXPECT_EQ(stream(*tokenizer, {1, 403, 407}),
              (std::vector<std::string>{"", "Once", " upon", ""}));
}

TEST(StreamingDetokenizer, HoldsByteTokensBackUntilTheCharacterIsWhole) {
    const auto tokenizer = Tokenizer::load(storiesModelFolder());
    // The story vocabulary has almost no letters beyond ASCII, so these go through byte tokens.
    for (const std::string text :
         {"Ünïcödé? 42", "a 😀 b", "日本語", "é", "x\u0301y", "Once upon a time 🐉."}) {
        SCOPED_TRACE(text);
        const auto ids = tokenizer->encode(text, true);
        const auto pieces = stream(*tokenizer, ids);
        std::string joined;
        for (const auto& piece : pieces) {
            EXPECT_TRUE(isValidUtf8(piece)) << piece;
            EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos)
                << "a partial character was emitted";
            joined += piece;
        }
        EXPECT_EQ(joined, tokenizer->decode(ids, true));
        EXPECT_EQ(joined, text);
    }
    // A four-byte character: nothing until its last byte arrives.
    const auto emoji = tokenizer->encode("😀", false); // "▁" then four byte tokens
    ASSERT_EQ(emoji.size(), 5u);
    EXPECT_EQ(stream(*tokenizer, emoji),
              (std::vector<std::string>{"", "", "", "", "\xF0\x9F\x98\x80", ""}));
}

TEST(StreamingDetokenizer, FinishFlushesAnUnfinishedCharacterAsReplacement) {
    const auto tokenizer = Tokenizer::load(storiesModelFolder());
    const int leadByte = *tokenizer->convertTokenToId("<0xC3>");
    const int word = *tokenizer->convertTokenToId("\u2581time");
    EXPECT_EQ(stream(*tokenizer, {word, leadByte}),
              (std::vector<std::string>{"time", "", "\xEF\xBF\xBD"}));
    // A broken sequence followed by more text is given up as soon as the text arrives.
    EXPECT_EQ(stream(*tokenizer, {leadByte, word}),
              (std::vector<std::string>{"", "\xEF\xBF\xBD time", ""}));
    // After finish, the detokenizer starts afresh.
    StreamingDetokenizer detokenizer(*tokenizer);
    EXPECT_EQ(detokenizer.push(word), "time");
    EXPECT_EQ(detokenizer.finish(), "");
    EXPECT_EQ(detokenizer.push(word), "time");
}

} // namespace
