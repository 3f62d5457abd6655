// The two system prompts, the user prompt with its numbered passages, and the keyword parser.
#include "HaldimereCore/answering/Prompt.h"

#include "HaldimereCore/answering/Citations.h"
#include "HaldimereCore/text/UnicodeText.h"
#include "HaldimereCore/text/WordSplitting.h"

#include <algorithm>

namespace haldimere::Prompt {

// The bracket citations it asks for are what Citations' marker pattern reads. The exact not-found
// reply contains the phrase that makes Citations::check return an answer with no sentences.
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

// The one-line, comma-separated reply this asks for is read by parseKeywords.
const std::string keywordSystem =
    "You turn a question about someone's documents into search keywords.\n"
    "Reply with one line: up to 10 single words or short phrases, separated by commas.\n"
    "Include the question's key terms plus synonyms and the formal words a contract, policy or "
    "record would use.\n"
    "No explanation, no numbering.";

// Reasoning text is stripped first, then the first non-blank line is taken, lowercased, and split
// into words of letters and numbers. A phrase such as "notice period" therefore gives two terms.
std::vector<std::string> parseKeywords(const std::string& reply) {
    // The cap sits above the ten the prompt asks for, and words past it are ignored.
    constexpr std::size_t maximumTerms = 12;
    std::string line;
    for (const auto& candidate : WordSplitting::lines(Citations::stripThinking(reply))) {
        line = WordSplitting::trimSpacesAndTabs(candidate);
        if (!line.empty()) break;
    }
    std::vector<std::string> terms;
    for (auto& word : WordSplitting::words(UnicodeText::lowercased(line),
                                           WordSplitting::WordCharacters::lettersAndNumbers)) {
        // Single-grapheme words are skipped, and repeats keep only their first place, so the terms
        // stay in reply order.
        if (UnicodeText::graphemeCount(word) < 2) continue;
        if (std::find(terms.begin(), terms.end(), word) != terms.end()) continue;
        terms.push_back(std::move(word));
        if (terms.size() == maximumTerms) break;
    }
    return terms;
}

// Passages are numbered from 1 in vector order, so [n] in the reply names passages[n - 1], which
// the citation checks rely on. Each passage is headed by "(documentName, locator)", and the
// question comes after all of them.
std::string user(const std::string& question, const std::vector<Passage>& passages) {
    std::string prompt = "Passages:\n\n";
    for (std::size_t i = 0; i < passages.size(); ++i) {
        const Passage& passage = passages[i];
        prompt += "[" + std::to_string(i + 1) + "] (" + passage.documentName + ", " +
                  passage.locator + ")\n" + passage.text + "\n\n";
    }
    return prompt + "Question: " + question;
}

} // namespace haldimere::Prompt
