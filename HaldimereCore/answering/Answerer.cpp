// The answering road: keywords, search, log, answer call, citation checks, log.
#include "HaldimereCore/answering/Answerer.h"

#include "HaldimereCore/store/MatterStore.h"
#include "HaldimereCore/text/UnicodeText.h"

#include <exception>

namespace haldimere::Answerer {

// The "asked" entry is written before the answer call, so the search is logged even when
// generation then throws. "answered" is written only after both citation passes.
Answer ask(MatterStore& store, const std::string& question, Generator& generator,
           const TokenCallback& onToken) {
    constexpr int keywordTokens = 60;
    constexpr int answerTokens = 500;
    // The question is trimmed once, and this text is used for the keyword call, the search, both
    // log entries and Answer.question.
    const std::string q(UnicodeText::trimmed(question));

    // The keyword step only widens the search; a failing model call must not stop the question.
    std::vector<std::string> terms;
    try {
        terms = Prompt::parseKeywords(
            generator.generate(Prompt::keywordSystem, q, keywordTokens, [](const std::string&) {}));
    } catch (const std::exception&) {
        // terms is assigned only when parseKeywords returns, so clearing here leaves the search
        // with the question alone.
        terms.clear();
    }

    // The search gets both the question and the keyword terms, asks for up to MatterStore::topK
    // passages, and decides notFound itself.
    SearchResult found = store.search(q, terms, MatterStore::topK);
    nlohmann::json passageIDs = nlohmann::json::array();
    for (const auto& passage : found.passages)
        passageIDs.push_back(passage.id);
    store.record("asked", {{"question", q},
                           {"terms", terms},
                           {"passages", passageIDs},
                           {"notFound", found.notFound}});

    Answer answer;
    answer.question = q;
    // When the search finds nothing, no answer call is made. The returned Answer keeps empty
    // checked sentences, so isNotFound() is true, modelCalled stays false and raw stays empty.
    if (found.notFound) {
        store.record("answered", {{"notFound", true},
                                  {"modelCalled", false},
                                  {"droppedUncited", 0},
                                  {"cited", nlohmann::json::array()}});
        return answer;
    }

    // An empty callback would throw inside the generator; it means nobody is listening.
    const TokenCallback silent = [](const std::string&) {};
    // The reply is capped at answerTokens tokens, and the passages are numbered in found.passages
    // order, which the citation checks below rely on.
    std::string raw = generator.generate(Prompt::system, Prompt::user(q, found.passages),
                                         answerTokens, onToken ? onToken : silent);

    // These texts keep the prompt order, so grounding's passage n is the same passage the model
    // saw as [n].
    std::vector<std::string> passageTexts;
    for (const auto& passage : found.passages)
        passageTexts.push_back(passage.text);
    // check drops uncited sentences and numbers outside 1..passage count. ground then keeps, moves
    // or drops each sentence by whether the cited passage holds its figures and enough of its
    // keywords.
    CheckedAnswer checked =
        Citations::ground(Citations::check(raw, std::int64_t(found.passages.size())), passageTexts);

    nlohmann::json cited = nlohmann::json::array();
    // Citation numbers are turned back into passage ids for the log, and the range test keeps the
    // index within found.passages.
    for (std::int64_t n : checked.citedPassages())
        if (n >= 1 && n <= std::int64_t(found.passages.size()))
            cited.push_back(found.passages[std::size_t(n - 1)].id);

    // Besides the dropped and moved counts, the entry records the model's name and the ids of the
    // passages cited.
    store.record("answered", {{"notFound", checked.isNotFound()},
                              {"modelCalled", true},
                              {"model", generator.modelName()},
                              {"droppedUncited", checked.droppedUncited},
                              {"droppedUnsupported", checked.droppedUnsupported},
                              {"moved", checked.moved},
                              {"cited", cited}});

    // The moves come after logging, because the "answered" entry still reads checked and
    // found.passages.
    answer.checked = std::move(checked);
    answer.passages = std::move(found.passages);
    answer.modelCalled = true;
    answer.raw = std::move(raw);
    return answer;
}

} // namespace haldimere::Answerer
