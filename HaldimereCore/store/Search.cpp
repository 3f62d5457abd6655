// Search over one matter: a bm25 list from the full-text index and, when the store has an
// embedder, a cosine list over the stored chunk vectors, merged by reciprocal-rank fusion.
#include "HaldimereCore/store/Search.h"

#include "HaldimereCore/store/MatterStore.h"
#include "HaldimereCore/text/UnicodeText.h"
#include "HaldimereCore/text/WordSplitting.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

namespace haldimere {

namespace {

constexpr int candidatesPerList = 30;
// Reciprocal-rank fusion: position i (from 0) of a list adds 1 / (fusionOffset + i).
constexpr double fusionOffset = 61;

std::vector<std::pair<std::int64_t, double>> fullTextList(const SQLiteDB& db,
                                                          const std::string& match) {
    std::vector<std::pair<std::int64_t, double>> list;
    for (const Row& row : db.rows("SELECT rowid AS id, bm25(chunks_fts) AS s FROM chunks_fts "
                                  "WHERE chunks_fts MATCH ? ORDER BY s LIMIT 30",
                                  {SQLiteDB::Value::text(match)}))
        list.emplace_back(row.integer("id"), row.real("s"));
    return list;
}

// The cosine list: the scan's candidates best first, equal cosines in the scan's order, cut to
// the list's length.
std::vector<std::pair<std::int64_t, float>> embeddingList(VectorScan::Candidates candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (candidates.size() > candidatesPerList) candidates.resize(candidatesPerList);
    return candidates;
}

template <typename Score>
std::optional<Score> scoreOf(const std::vector<std::pair<std::int64_t, Score>>& list,
                             std::int64_t id) {
    for (const auto& [candidate, score] : list)
        if (candidate == id) return score;
    return std::nullopt;
}

} // namespace

std::optional<std::string> Search::ftsQuery(const std::string& question,
                                            const std::vector<std::string>& extra) {
    std::string text = question + " ";
    for (std::size_t i = 0; i < extra.size(); ++i)
        text += (i ? " " : "") + extra[i];
    // A std::set of UTF-8 strings is in code-point order, and removes repeats.
    std::set<std::string> kept;
    for (auto& word : WordSplitting::words(UnicodeText::lowercased(text),
                                           WordSplitting::WordCharacters::lettersAndNumbers))
        if (UnicodeText::graphemeCount(word) >= 2 && !MatterStore::stopwords.count(word))
            kept.insert(std::move(word));
    if (kept.empty()) return std::nullopt;
    // Words hold only letters, marks and numbers, so quoting them cannot change the query's syntax.
    std::string match;
    for (const auto& word : kept)
        match += (match.empty() ? "\"" : " OR \"") + word + "\"";
    return match;
}

SearchResult Search::run(const MatterStore& store, const std::string& question,
                         const std::vector<std::string>& extraTerms, std::int64_t k) {
    const SQLiteDB& db = store.db();
    std::unordered_map<std::int64_t, DocumentInfo> documentsByID;
    for (auto& document : store.documents())
        documentsByID.emplace(document.id, std::move(document));

    std::vector<std::pair<std::int64_t, double>> fullText;
    const auto readFullText = [&] {
        if (auto match = ftsQuery(question, extraTerms)) fullText = fullTextList(db, *match);
    };
    std::optional<std::vector<float>> vector;
    if (const Embedder* embedder = store.embedder()) vector = embedder->embed(question);
    std::vector<std::pair<std::int64_t, float>> embedding;
    // A large matter's cosine pass reads on connections of its own, and the full-text pass runs
    // on this one meanwhile.
    if (vector)
        embedding = embeddingList(store.vectorScan().run(db, *vector, readFullText));
    else
        readFullText();

    if (fullText.empty() && embedding.empty()) return {};

    std::map<std::int64_t, double> fused;
    for (std::size_t i = 0; i < fullText.size(); ++i)
        fused[fullText[i].first] += 1.0 / (fusionOffset + double(i));
    for (std::size_t i = 0; i < embedding.size(); ++i)
        fused[embedding[i].first] += 1.0 / (fusionOffset + double(i));
    std::vector<std::pair<std::int64_t, double>> ranked(fused.begin(), fused.end());
    // The map is in ascending id order, so a stable sort by score leaves equal scores by id.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (std::int64_t(ranked.size()) > std::max<std::int64_t>(k, 0))
        ranked.resize(std::size_t(std::max<std::int64_t>(k, 0)));

    SearchResult result;
    for (const auto& [id, score] : ranked) {
        auto rows = db.rows("SELECT * FROM chunks WHERE id=?", {SQLiteDB::Value::integer(id)});
        if (rows.empty()) continue;
        const Row& row = rows.front();
        auto document = documentsByID.find(row.integer("doc_id"));
        if (document == documentsByID.end()) continue;
        Passage passage;
        passage.id = id;
        passage.documentID = document->second.id;
        passage.documentName = document->second.name;
        passage.page = row.integer("page");
        passage.locator = document->second.locator(passage.page);
        passage.text = row.text("text");
        passage.bm25 = scoreOf(fullText, id);
        passage.cosine = scoreOf(embedding, id);
        result.passages.push_back(std::move(passage));
    }
    result.notFound = result.passages.empty();
    return result;
}

} // namespace haldimere
