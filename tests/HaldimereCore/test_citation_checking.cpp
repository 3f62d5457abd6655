// Citation checking: reasoning removal, marker reading, sentence splitting and the first pass
// over a model's reply.
#include "HaldimereCore/answering/Citations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace haldimere;

namespace {

// One row of the stripThinking table: the raw reply and the exact text expected back, compared
// with EXPECT_EQ so spacing counts.
struct TextCase {
    std::string input;
    std::string expected;
};

// The rows fix the rules for reasoning blocks. A closed think block is cut out, an unclosed
// opening tag cuts everything after it, and a stray closing tag cuts everything before it, so
// nested blocks leave only what follows the last closing tag. With channel headers, only the text
// of the last final channel survives and a trailing return marker is dropped. A reply with no
// final channel becomes empty. The result is trimmed of whitespace, U+2029 included, while an end
// token with no channel header is left as it stands.
TEST(CitationChecking, StripThinkingKeepsOnlyTheFinalText) {
    const std::vector<TextCase> cases = {
        {"<think>weigh the clauses</think>The rent is 1,200 [1].", "The rent is 1,200 [1]."},
        {"Before it <think>unclosed reasoning [1].", "Before it"},
        {"stray reasoning</think>  The rent is due [1].", "The rent is due [1]."},
        {"<think>a</think>x <think>b</think>y", "x y"},
        {"<think>a<think>b</think>c</think>d", "d"},
        {"<|channel|>analysis<|message|>thinking<|end|><|start|>assistant<|channel|>final<|message|"
         ">"
         "The rent is 1,200 [1].<|return|>",
         "The rent is 1,200 [1]."},
        {"<|channel|>final<|message|>draft<|end|><|channel|>final<|message|>last [2]", "last [2]"},
        {"<|channel|>analysis<|message|>only thinking, no final channel", ""},
        {"<|message|>no channel header", ""},
        {"<|channel|>final<|message|><think>x</think> Shown [1].", "Shown [1]."},
        {" \n\t Plain reply [1]. \u2029\n", "Plain reply [1]."},
        {"<|im_end|> left alone without channels", "<|im_end|> left alone without channels"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE attaches the row's input to any failure inside this iteration, so the
        // failing row can be told apart within one shared loop.
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Citations::stripThinking(c.input), c.expected);
    }
}

// cited returns every bracketed integer in reading order, with repeats kept and no range check, so
// [0] still yields 0. Numbers inside one bracket may be split by a comma or semicolon with spaces
// around. Ranges, page references, and empty or non-numeric brackets yield nothing. A number too
// large for 64 bits is skipped without losing the markers after it, as the [4] row shows.
TEST(CitationChecking, CitedReadsEveryMarkerInOrder) {
    struct Case {
        std::string text;
        // The expected values in order of appearance, repeats included.
        std::vector<std::int64_t> numbers;
    };
    const std::vector<Case> cases = {
        {"[2]", {2}},
        {"a [1, 3] b", {1, 3}},
        {"[1;3]", {1, 3}},
        {"[1 ,2]", {1, 2}},
        {"[1][3]", {1, 3}},
        {"twice [2] and [2]", {2, 2}},
        {"[1-3] [p. 3] [] [x]", {}},
        {"[0]", {0}},
        {"[99999999999999999999] [4]", {4}}, // beyond 64 bits: skipped
        {"[1,\t2]", {1}},                    // a tab the pattern admits does not parse
        {"[\u0663]", {}},                    // Arabic-Indic three: not an ASCII digit
        {"1,200.50 is not a marker", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Citations::cited(c.text), c.numbers);
    }
}

// sentences splits at sentence ends but not after abbreviations such as Mr. or U.S., nor inside
// decimals like 1,200.50. It then glues markers that follow a full stop back onto the sentence
// before them. A marker opening the text stays with the sentence it starts, and trailing
// whitespace is trimmed. Whitespace-only text gives no sentences, while a bare full stop still
// counts as one.
TEST(CitationChecking, SentencesFollowTheSentenceBreakerAndRejoinMarkers) {
    struct Case {
        std::string text;
        std::vector<std::string> sentences;
    };
    const std::vector<Case> cases = {
        {"The fee is 1,200.50 a month [1]. The deposit is 2,400 [2].",
         {"The fee is 1,200.50 a month [1].", "The deposit is 2,400 [2]."}},
        {"The rent is 1,200. [1]", {"The rent is 1,200. [1]"}},
        {"The rent is 1,200. [1] [2; 3]", {"The rent is 1,200. [1] [2; 3]"}},
        {"The rent is 1,200. [1] The deposit is 2,400. [2]",
         {"The rent is 1,200. [1]", "The deposit is 2,400. [2]"}},
        {"[1] Opens with a marker. Then [2][3] more.",
         {"[1] Opens with a marker.", "Then [2][3] more."}},
        {"Mr. Smith signed the lease [1]. It ends in 2025 [2].",
         {"Mr. Smith signed the lease [1].", "It ends in 2025 [2]."}},
        {"It is paid in U.S. dollars [1].", {"It is paid in U.S. dollars [1]."}},
        {"The tenant pays e.g. water [1]. Is rent due? Yes [2]!",
         {"The tenant pays e.g. water [1].", "Is rent due?", "Yes [2]!"}},
        {"[2] ", {"[2]"}},
        {". The rent is due [1].", {".", "The rent is due [1]."}}, // a full stop alone
        {"   ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Citations::sentences(c.text), c.sentences);
    }
}

// check runs the first pass. It strips reasoning and treats the not-found phrase, in any case and
// without its full stop, as no answer. It splits lines and sentences, removes list prefixes and
// emphasis, and drops every sentence with no marker. When all of a sentence's numbers lie in
// 1..passageCount, its text is kept as written and its numbers come back sorted and deduplicated,
// so [3, 1] gives {1, 3}; otherwise its markers are cut out and the valid ones are appended after
// the final punctuation.
TEST(CitationChecking, CheckTable) {
    struct Case {
        std::string name;
        std::string reply;
        // passageCount sets the valid marker range: with 2, a marker 7 or 0 is out of range while
        // 1 and 2 stay.
        std::int64_t passageCount;
        std::vector<CitedSentence> sentences;
        // Counts sentences removed for carrying no marker at all; a not-found phrase standing
        // beside a cited sentence counts here too.
        std::int64_t droppedUncited;
    };
    // Worked row: "The rent is 1,200 [1, 7]." with two passages loses 7, so the marker is cut,
    // leaving "The rent is 1,200 .", and the surviving [1] is appended after it. A sentence left
    // with no valid number, as with [5], is still kept with an empty list so that ground can later
    // move or drop it.
    const std::vector<Case> cases = {
        {"not-found reply", "Not found in these documents.", 2, {}, 0},
        {"not-found in capitals without full stop", "NOT FOUND IN THESE DOCUMENTS", 2, {}, 0},
        {"not-found after reasoning",
         "<think>nothing fits</think>not found in these documents.",
         2,
         {},
         0},
        {"channel header without final channel",
         "<|channel|>analysis<|message|>The rent [1].",
         2,
         {},
         0},
        {"empty reply", " \n ", 2, {}, 0},
        {"not-found beside a cited sentence",
         "Not found in these documents. The rent is 1,200 [1].",
         2,
         {{"The rent is 1,200 [1].", {1}}},
         1},
        {"thinking block then one sentence",
         "<think>Let me look.</think>The rent is 1,200 [1].",
         2,
         {{"The rent is 1,200 [1].", {1}}},
         0},
        {"out-of-range number removed",
         "The rent is 1,200 [1, 7].",
         2,
         {{"The rent is 1,200 . [1]", {1}}},
         0},
        {"only out-of-range numbers",
         "The deposit is due [5].",
         2,
         {{"The deposit is due .", {}}},
         0},
        {"no passages at all", "Rent [1].", 0, {{"Rent .", {}}}, 0},
        {"zero and negative are out of range",
         "Rent [0] and tax [2].",
         2,
         {{"Rent  and tax . [2]", {2}}},
         0},
        {"repeated marker kept as written", "It cites [2][2].", 2, {{"It cites [2][2].", {2}}}, 0},
        {"marker order kept as written",
         "Both apply [3, 1].",
         3,
         {{"Both apply [3, 1].", {1, 3}}},
         0},
        {"line prefixes and emphasis",
         "- The rent is due [1].\n## Terms [2]\n2) Third item [1]\n1. **Bold** `code` [2].\n\u2022 "
         "Dot [1].",
         2,
         {{"The rent is due [1].", {1}},
          {"Terms [2]", {2}},
          {"Third item [1]", {1}},
          {"Bold code [2].", {2}},
          {"Dot [1].", {1}}},
         0},
        {"marker split off after the full stop",
         "The rent is 1,200. [1]",
         2,
         {{"The rent is 1,200. [1]", {1}}},
         0},
        {"markers after each full stop, mid-line",
         "The rent is 1,200. [1] The deposit is 2,400. [2]",
         2,
         {{"The rent is 1,200. [1]", {1}}, {"The deposit is 2,400. [2]", {2}}},
         0},
        {"marker-only first piece stays a sentence",
         "[2]\nThe rent [1].",
         2,
         {{"[2]", {2}}, {"The rent [1].", {1}}},
         0},
        {"two uncited, one cited",
         "One thing. Another thing. The rent is due [1].",
         1,
         {{"The rent is due [1].", {1}}},
         2},
        {"decimal figure stays in its sentence",
         "The fee is 1,200.50 a month [1]. The deposit is 2,400 [2].",
         2,
         {{"The fee is 1,200.50 a month [1].", {1}}, {"The deposit is 2,400 [2].", {2}}},
         0},
        {"abbreviation does not end a sentence",
         "Mr. Smith signed on 3 May [1].",
         1,
         {{"Mr. Smith signed on 3 May [1].", {1}}},
         0},
        {"carriage returns and line separators split lines",
         "A rent [1].\r\nA fee [2].\u2028A tax",
         2,
         {{"A rent [1].", {1}}, {"A fee [2].", {2}}},
         1},
        {"a decimal in brackets is no marker", "The rate is [1.5] percent.", 2, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckedAnswer answer = Citations::check(c.reply, c.passageCount);
        EXPECT_EQ(answer.sentences, c.sentences);
        EXPECT_EQ(answer.droppedUncited, c.droppedUncited);
        // check leaves droppedUnsupported and moved at zero; only ground sets them.
        EXPECT_EQ(answer.droppedUnsupported, 0);
        EXPECT_EQ(answer.moved, 0);
    }
}

// Replies written the way small instruct models write them when told to cite: each row gives the
// sentences and citations a person must see, with five passages shown to the model.
TEST(CitationChecking, RepliesAsModelsWriteThem) {
    struct Case {
        std::string name;
        std::string reply;
        std::vector<CitedSentence> sentences;
        std::int64_t droppedUncited;
    };
    // The uncited counts come from sentences with no marker. These are "No." after "Pets?[3]", the
    // unmarked heading in the list row, the two plain sentences in the Tokyo row and the three
    // filler sentences in the mixed row. "et al. In 2021" shows that a capital letter after an
    // abbreviation does not start a new sentence.
    const std::vector<Case> cases = {
        {"marker before the full stop",
         "The monthly rent is 1,200 euros [1].",
         {{"The monthly rent is 1,200 euros [1].", {1}}},
         0},
        {"marker right after the full stop",
         "The monthly rent is 1,200 euros.[1]",
         {{"The monthly rent is 1,200 euros.[1]", {1}}},
         0},
        {"marker after the full stop and a space",
         "The monthly rent is 1,200 euros. [1]",
         {{"The monthly rent is 1,200 euros. [1]", {1}}},
         0},
        {"two cited sentences in a row without spaces",
         "The monthly rent is 1,200 euros.[1] The deposit is 500 euros.[2]",
         {{"The monthly rent is 1,200 euros.[1]", {1}}, {"The deposit is 500 euros.[2]", {2}}},
         0},
        {"several markers after the full stop",
         "The tenant pays water and heating.[1][2] Repairs are shared.[1, 2] Insurance is the "
         "landlord's.[3; 4]",
         {{"The tenant pays water and heating.[1][2]", {1, 2}},
          {"Repairs are shared.[1, 2]", {1, 2}},
          {"Insurance is the landlord's.[3; 4]", {3, 4}}},
         0},
        {"question and exclamation marks",
         "Is subletting allowed?[2] Only with written consent![2] Pets?[3]No.",
         {{"Is subletting allowed?[2]", {2}},
          {"Only with written consent![2]", {2}},
          {"Pets?[3]", {3}}},
         1},
        {"three sentences on a line in mixed forms",
         "The lease runs five years [1]. It may be renewed once.[2] Notice is three months. [3]",
         {{"The lease runs five years [1].", {1}},
          {"It may be renewed once.[2]", {2}},
          {"Notice is three months. [3]", {3}}},
         0},
        {"marker after a closing quote or parenthesis",
         "The clause reads \"Rent is due monthly.\"[1] The deposit is held in trust (see the "
         "annex).[2] It earns no interest [2].",
         {{"The clause reads \"Rent is due monthly.\"[1]", {1}},
          {"The deposit is held in trust (see the annex).[2]", {2}},
          {"It earns no interest [2].", {2}}},
         0},
        {"bullets, a numbered list, a heading and bold",
         "## Key terms\n- **Rent:** 1,200 euros a month.[1]\n- **Deposit:** 500 euros.[2]\n1. The "
         "term is five years.[1] It starts on 1 May.[3]\n2) Notice: three months [4].",
         {{"Rent: 1,200 euros a month.[1]", {1}},
          {"Deposit: 500 euros.[2]", {2}},
          {"The term is five years.[1]", {1}},
          {"It starts on 1 May.[3]", {3}},
          {"Notice: three months [4].", {4}}},
         1},
        {"titles, case names and initials",
         "The lease was signed by Dr. Jones [3]. The court in Smith v. Jones held the lease void "
         "[3]. Mrs. Patel and Prof. Lee witnessed it for J. R. Smith and St. Anne's Trust.[4]",
         {{"The lease was signed by Dr. Jones [3].", {3}},
          {"The court in Smith v. Jones held the lease void [3].", {3}},
          {"Mrs. Patel and Prof. Lee witnessed it for J. R. Smith and St. Anne's Trust.[4]", {4}}},
         0},
        {"legal references and months",
         "Art. 7 Sec. 2 No. 3 gives a right of first refusal [1]. Cl. 4 of Sch. 2 (Ch. 1, Fig. 3) "
         "shows the car park [2]. The lease ends on 31 Dec. 2030 [1]. Rent was paid on 2 Feb., 3 "
         "Mar. and 1 Sept. 2024.[5]",
         {{"Art. 7 Sec. 2 No. 3 gives a right of first refusal [1].", {1}},
          {"Cl. 4 of Sch. 2 (Ch. 1, Fig. 3) shows the car park [2].", {2}},
          {"The lease ends on 31 Dec. 2030 [1].", {1}},
          {"Rent was paid on 2 Feb., 3 Mar. and 1 Sept. 2024.[5]", {5}}},
         0},
        {"companies, countries and Latin",
         "The tenant is Acme Co. Ltd. and the guarantor Bolt Inc. [2] It follows U.S. Federal law "
         "and the U.K. Housing Act, e.g. Section 8, cf. Brown v. Green [5]. The survey by Jones et "
         "al. In 2021 found damp costing approx. EUR 40 a month [3].",
         {{"The tenant is Acme Co. Ltd. and the guarantor Bolt Inc. [2]", {2}},
          {"It follows U.S. Federal law and the U.K. Housing Act, e.g. Section 8, cf. Brown v. "
           "Green [5].",
           {5}},
          {"The survey by Jones et al. In 2021 found damp costing approx. EUR 40 a month [3].",
           {3}}},
         0},
        {"words that only end like an abbreviation",
         "The tenant asked for help. The landlord agreed.[1] The lease is in Tokyo. Rent is paid "
         "in yen [2].",
         {{"The landlord agreed.[1]", {1}}, {"Rent is paid in yen [2].", {2}}},
         2},
        {"page and paragraph references",
         "The plan is at p. 7, Annex C [1]. The schedule runs over pp. 9-12, Part B, para. 4 [2].",
         {{"The plan is at p. 7, Annex C [1].", {1}},
          {"The schedule runs over pp. 9-12, Part B, para. 4 [2].", {2}}},
         0},
        {"decimal numbers and amounts",
         "The rent rises by 3.5 % a year to 1,200.50 euros [1]. The service charge is 2.75 per "
         "square metre.[2] The fee is EUR 0.5.[3]",
         {{"The rent rises by 3.5 % a year to 1,200.50 euros [1].", {1}},
          {"The service charge is 2.75 per square metre.[2]", {2}},
          {"The fee is EUR 0.5.[3]", {3}}},
         0},
        {"cited and uncited sentences mixed",
         "Based on the documents, here is the answer. The rent is 1,200 euros.[1] The tenant "
         "should check this with a lawyer. The deposit is 500 euros [2]. I hope this helps!",
         {{"The rent is 1,200 euros.[1]", {1}}, {"The deposit is 500 euros [2].", {2}}},
         3},
        {"ranges and page brackets are plain text",
         "Clauses [1-3] set the rent.[2] The notice is on [p. 3].",
         {{"Clauses [1-3] set the rent.[2]", {2}}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With five passages every marker in these rows is in range, so only splitting, marker
        // rejoining and uncited dropping are under test.
        CheckedAnswer answer = Citations::check(c.reply, 5);
        EXPECT_EQ(answer.sentences, c.sentences);
        EXPECT_EQ(answer.droppedUncited, c.droppedUncited);
    }
}

// A default CheckedAnswer has no sentences and counts as not found. text joins the sentence
// strings with single spaces. citedPassages merges every sentence's numbers into one sorted list
// without repeats, so {3}, {1,3} and {2} give 1, 2, 3.
TEST(CitationChecking, CheckedAnswerDerivedValues) {
    CheckedAnswer answer;
    EXPECT_TRUE(answer.isNotFound());
    EXPECT_EQ(answer.text(), "");
    EXPECT_TRUE(answer.citedPassages().empty());

    answer.sentences = {{"A [3].", {3}}, {"B [1][3].", {1, 3}}, {"C [2].", {2}}};
    EXPECT_FALSE(answer.isNotFound());
    EXPECT_EQ(answer.text(), "A [3]. B [1][3]. C [2].");
    EXPECT_EQ(answer.citedPassages(), (std::vector<std::int64_t>{1, 2, 3}));
    // This is the phrase check treats as no answer; it also accepts the phrase in capitals and
    // without the full stop.
    EXPECT_STREQ(Citations::notFound, "Not found in these documents.");
}

} // namespace
