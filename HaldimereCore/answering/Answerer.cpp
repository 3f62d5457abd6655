// Answering a question about a matter: the prompts sent to the model, the keyword parser and
// the answering road itself (keywords, search, log, answer call, citation checks, log).
#include "HaldimereCore/answering/Answerer.h"

#include "HaldimereCore/store/MatterStore.h"
#include "HaldimereCore/text/UnicodeText.h"

#include <algorithm>

namespace haldimere {

namespace Prompt {

const std::string system =
    "You answer questions using ONLY the numbered passages from the user's documents.\n"
    "Rules:\n"
    "- End every sentence with the number of the passage that supports it, like [2]. Use [1][3] "
    "for two.\n"
    "- The numbers in brackets are passage numbers, not clause or section numbers inside the "
    "documents.\n"
    "- Quote exact figures, dates, names and wording from the passages. Do not round or paraphrase "
    "numbers.\n"
    "- Do not use outside knowledge. Do not guess. Do not give advice.\n"
    "- If the passages do not answer the question, reply exactly: Not found in these documents.\n"
    "- Be brief: one to five sentences.";

const std::string keywordSystem =
    "You turn a question about someone's documents into search keywords.\n"
    "Reply with one line: up to 10 single words or short phrases, separated by commas.\n"
    "Include the question's key terms plus synonyms and the formal words a contract, policy or "
    "record would use.\n"
    "No explanation, no numbering.";

std::vector<std::string> parseKeywords(const std::string& reply) {
    constexpr std::size_t maximumTerms = 12;
    std::string line;
    for (const auto& candidate : Citations::lines(Citations::stripThinking(reply))) {
        line = Citations::trimSpacesAndTabs(candidate);
        if (!line.empty()) break;
    }
    std::vector<std::string> terms;
    for (auto& word : Citations::words(UnicodeText::lowercased(line),
                                       Citations::WordCharacters::lettersAndNumbers)) {
        if (UnicodeText::graphemeCount(word) < 2) continue;
        if (std::find(terms.begin(), terms.end(), word) != terms.end()) continue;
        terms.push_back(std::move(word));
        if (terms.size() == maximumTerms) break;
    }
    return terms;
}

std::string user(const std::string& question, const std::vector<Passage>& passages) {
    std::string prompt = "Passages:\n\n";
    for (std::size_t i = 0; i < passages.size(); ++i) {
        const Passage& passage = passages[i];
        prompt += "[" + std::to_string(i + 1) + "] (" + passage.documentName + ", " +
                  passage.locator + ")\n" + passage.text + "\n\n";
    }
    return prompt + "Question: " + question;
}

} // namespace Prompt

std::optional<Passage> Answer::passage(std::int64_t n) const {
    if (n < 1 || n > std::int64_t(passages.size())) return std::nullopt;
    return passages[std::size_t(n - 1)];
}

Answer MatterStore::ask(const std::string& question, Generator& generator,
                        const TokenCallback& onToken) {
    constexpr int keywordTokens = 60;
    constexpr int answerTokens = 500;
    const std::string q(UnicodeText::trimmed(question));

    // The keyword step only widens the search; a failing model call must not stop the question.
    std::vector<std::string> terms;
    try {
        terms = Prompt::parseKeywords(
            generator.generate(Prompt::keywordSystem, q, keywordTokens, [](const std::string&) {}));
    } catch (...) {
        terms.clear();
    }

    SearchResult found = search(q, terms, topK);
    nlohmann::json passageIDs = nlohmann::json::array();
    for (const auto& passage : found.passages)
        passageIDs.push_back(passage.id);
    record("asked", {{"question", q},
                     {"terms", terms},
                     {"passages", passageIDs},
                     {"notFound", found.notFound}});

    Answer answer;
    answer.question = q;
    if (found.notFound) {
        record("answered", {{"notFound", true},
                            {"modelCalled", false},
                            {"droppedUncited", 0},
                            {"cited", nlohmann::json::array()}});
        return answer;
    }

    // An empty callback would throw inside the generator; it means nobody is listening.
    const TokenCallback silent = [](const std::string&) {};
    std::string raw = generator.generate(Prompt::system, Prompt::user(q, found.passages),
                                         answerTokens, onToken ? onToken : silent);

    std::vector<std::string> passageTexts;
    for (const auto& passage : found.passages)
        passageTexts.push_back(passage.text);
    CheckedAnswer checked =
        Citations::ground(Citations::check(raw, std::int64_t(found.passages.size())), passageTexts);

    nlohmann::json cited = nlohmann::json::array();
    for (std::int64_t n : checked.citedPassages())
        if (n >= 1 && n <= std::int64_t(found.passages.size()))
            cited.push_back(found.passages[std::size_t(n - 1)].id);

    record("answered", {{"notFound", checked.isNotFound()},
                        {"modelCalled", true},
                        {"model", generator.modelName()},
                        {"droppedUncited", checked.droppedUncited},
                        {"droppedUnsupported", checked.droppedUnsupported},
                        {"moved", checked.moved},
                        {"cited", cited}});

    answer.checked = std::move(checked);
    answer.passages = std::move(found.passages);
    answer.modelCalled = true;
    answer.raw = std::move(raw);
    return answer;
}

} // namespace haldimere
