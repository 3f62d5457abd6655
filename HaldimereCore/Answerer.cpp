// Answering a question about a matter: the prompts sent to the model, the keyword parser and
// the answering road itself (keywords, search, log, answer call, citation checks, log).
#include "Answerer.h"

#include "UnicodeText.h"

#include <algorithm>

namespace haldimere {

namespace Prompt {

// The model is told to cite in the bracket form the marker pattern in Citations reads back, and
// its not-found reply contains the phrase Citations::check treats as an answer with no sentences.
const std::string system =
    "You answer questions using ONLY the numbered passages from the user's documents.\n"
    "Rules:\n"
    "- End every sentence with the number of the passage that supports it, like [2]. Use [1][3] for two.\n"
    "- The numbers in brackets are passage numbers, not clause or section numbers inside the documents.\n"
    "- Quote exact figures, dates, names and wording from the passages. Do not round or paraphrase numbers.\n"
    "- Do not use outside knowledge. Do not guess. Do not give advice.\n"
    "- If the passages do not answer the question, reply exactly: Not found in these documents.\n"
    "- Be brief: one to five sentences.";

// The reply is read by parseKeywords, which keeps only its first non-blank line, so any extra
// lines the model adds are ignored.
const std::string keywordSystem =
    "You turn a question about someone's documents into search keywords.\n"
    "Reply with one line: up to 10 single words or short phrases, separated by commas.\n"
    "Include the question's key terms plus synonyms and the formal words a contract, policy or record would use.\n"
    "No explanation, no numbering.";

// Reasoning text is stripped, the first non-blank line is lowercased and split into words of
// letters and numbers, and single-grapheme words and repeats are skipped. For example, "Notice,
// notice period, termination" yields notice, period, termination.
std::vector<std::string> parseKeywords(const std::string& reply) {
    // Words past this cap are ignored, even when the model lists more.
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

// Passages are numbered from 1 in vector order, so a reply's [n] names passages[n - 1]. Each
// passage is headed by its number and "(documentName, locator)", then its text, then a blank line.
// The question comes last.
std::string user(const std::string& question, const std::vector<Passage>& passages) {
    std::string prompt = "Passages:\n\n";
    for (std::size_t i = 0; i < passages.size(); ++i) {
        const Passage& passage = passages[i];
        prompt += "[" + std::to_string(i + 1) + "] (" + passage.documentName + ", " + passage.locator +
                  ")\n" + passage.text + "\n\n";
    }
    return prompt + "Question: " + question;
}

}  // namespace Prompt

// Citation numbers count from 1. With three passages, n = 3 returns passages[2], while 0, negative
// numbers and 4 return nothing.
std::optional<Passage> Answer::passage(std::int64_t n) const {
    if (n < 1 || n > std::int64_t(passages.size())) return std::nullopt;
    return passages[std::size_t(n - 1)];
}

}  // namespace haldimere
