// The tokenizer's public face: loads a model folder's tokenizer files and runs the pipeline
// added tokens -> normalizer -> pre-tokenizer -> model (BPE or WordPiece) -> post-processor (and
// back through the decoder).
#include "ModelRuntime/tokenizer/Tokenizer.h"

#include <algorithm>
#include <mutex>

#include "ModelRuntime/io/LoadError.h"
#include "ModelRuntime/io/ModelFile.h"
#include "ModelRuntime/template/ChatTemplate.h"
#include "ModelRuntime/tokenizer/AddedVocabulary.h"
#include "ModelRuntime/tokenizer/Bpe.h"
#include "ModelRuntime/tokenizer/Decoder.h"
#include "ModelRuntime/tokenizer/Normalizer.h"
#include "ModelRuntime/tokenizer/PreTokenizer.h"
#include "ModelRuntime/tokenizer/TokenizerFile.h"
#include "ModelRuntime/tokenizer/Utf8.h"
#include "ModelRuntime/tokenizer/WordPiece.h"

namespace haldimere::runtime {

using namespace tokenizer;

// State shared by all calls. Everything but the chat template fields is set once by load() and
// only read afterwards.
struct Tokenizer::Impl {
    std::filesystem::path folder;
    // Ordered so the config's keys keep their file order when handed to the chat template search.
    nlohmann::ordered_json config; // tokenizer_config.json
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> preTokenizer;
    std::unique_ptr<TokenModel> model;
    std::unique_ptr<Decoder> decoder;
    AddedVocabulary added;
    std::vector<int> prefixIds, suffixIds; // what adding special tokens puts around the text
    // Taken from tokenizer_config.json. unknown falls back to the model's own unknown token.
    std::optional<std::string> bos, eos, unknown;

    // Found on first use: most tokenizers of a run never render a chat.
    std::mutex templateMutex;
    bool templateSearched = false;            // guarded by templateMutex
    std::optional<ChatTemplate> chatTemplate; // guarded by templateMutex
};

namespace {

// A tokenizer file read as any model file is (no link, FIFO or huge file); its failures are
// tokenizer errors.
std::string readTokenizerFile(const std::filesystem::path& path) {
    // Failures of the shared file reader become TokenizerError, so callers of load() handle a
    // single error type.
    try {
        return readModelFile(path);
    } catch (const LoadError& error) {
        throw TokenizerError(error.what());
    }
}

nlohmann::ordered_json parseConfig(const std::string& text) {
    try {
        return parseOrderedModelJson(text, "tokenizer_config.json");
    } catch (const LoadError& error) {
        throw TokenizerError(std::string("The model's tokenizer files are damaged: ") +
                             error.what());
    }
}

// A special token in tokenizer_config.json: a string, {"content": ...} or null.
std::optional<std::string> configToken(const nlohmann::ordered_json& config, const char* key) {
    // A missing key, a null, or an object without a string "content" all give nullopt. {"content":
    // "<s>", ...} gives "<s>".
    const auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object() && it->contains("content") && (*it)["content"].is_string())
        return (*it)["content"].get<std::string>();
    return std::nullopt;
}

// The ids the post-processor puts before and after a single text.
void readPostProcessor(const nlohmann::json& entry, std::vector<int>& prefix,
                       std::vector<int>& suffix) {
    // No post-processor means no ids are added around the text.
    if (entry.is_null()) return;
    const std::string type = entry.value("type", "");
    if (type == "ByteLevel") return; // adjusts offsets only
    // cls and sep are [token, id] pairs, so element 1 is the id.
    if (type == "BertProcessing" || type == "RobertaProcessing") {
        // ["[CLS]", 101] before the text and ["[SEP]", 102] after it.
        prefix.push_back(entry.at("cls").at(1).get<int>());
        suffix.push_back(entry.at("sep").at(1).get<int>());
        return;
    }
    if (type == "Sequence") {
        // Each later step wraps what earlier steps produced. Prefixes [1] then [2] give [2, 1],
        // and suffixes [3] then [4] give [3, 4].
        for (const auto& step : entry.at("processors")) {
            std::vector<int> stepPrefix, stepSuffix;
            readPostProcessor(step, stepPrefix, stepSuffix);
            prefix.insert(prefix.begin(), stepPrefix.begin(), stepPrefix.end());
            suffix.insert(suffix.end(), stepSuffix.begin(), stepSuffix.end());
        }
        return;
    }
    // Any kind other than the ones handled here and TemplateProcessing is refused.
    if (type != "TemplateProcessing")
        throw TokenizerError("This model's tokenizer uses an unsupported post-processor: " + type +
                             ".");
    const auto& specials = entry.at("special_tokens");
    // Special tokens listed before the "Sequence" item (the text) go to the prefix, later ones to
    // the suffix. ["[CLS]", $A, "[SEP]"] gives a prefix of [CLS]'s ids and a suffix of [SEP]'s. A
    // token with several ids contributes all of them.
    bool afterSequence = false;
    for (const auto& item : entry.at("single")) {
        if (item.contains("Sequence")) {
            afterSequence = true;
            continue;
        }
        const std::string name = item.at("SpecialToken").at("id").get<std::string>();
        if (!specials.contains(name))
            throw TokenizerError(
                "This model's tokenizer names an undefined special token: " + name + ".");
        for (const auto& id : specials[name].at("ids"))
            (afterSequence ? suffix : prefix).push_back(id.get<int>());
    }
}

} // namespace

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

std::unique_ptr<Tokenizer> Tokenizer::load(const std::filesystem::path& folder,
                                           ConfigFile configFile) {
    const auto tokenizerPath = folder / "tokenizer.json";
    const auto configPath = folder / "tokenizer_config.json";
    // Present means any kind of entry: reading refuses a link, FIFO or folder with a sentence.
    auto present = [](const std::filesystem::path& path) {
        std::error_code error;
        return std::filesystem::symlink_status(path, error).type() !=
               std::filesystem::file_type::not_found;
    };
    if (!present(tokenizerPath)) throw TokenizerError("The model has no tokenizer.json.");
    const bool hasConfig = present(configPath);
    if (!hasConfig && configFile == ConfigFile::required)
        throw TokenizerError("The model has no tokenizer_config.json.");

    auto impl = std::make_unique<Impl>();
    impl->folder = folder;
    try {
        // A missing optional config becomes an empty object, so every later token lookup in it
        // finds nothing.
        impl->config = hasConfig ? parseConfig(readTokenizerFile(configPath))
                                 : nlohmann::ordered_json::object();
        if (!impl->config.is_object())
            throw TokenizerError(
                "The model's tokenizer files are damaged: tokenizer_config.json is not an object.");
        TokenizerFile file = parseTokenizerFile(readTokenizerFile(tokenizerPath));
        const nlohmann::json& spec = file.spec;
        if (!spec.is_object())
            throw TokenizerError(
                "The model's tokenizer files are damaged: tokenizer.json is not an object.");

        // Absent keys yield a null entry and so a null component, which encode() and decode()
        // skip.
        impl->normalizer = Normalizer::fromJson(spec.value("normalizer", nlohmann::json()));
        impl->preTokenizer = PreTokenizer::fromJson(spec.value("pre_tokenizer", nlohmann::json()));
        const nlohmann::json& model = spec.at("model");
        // Only the type "WordPiece" selects WordPiece. Any other type, a missing one included, is
        // handed to Bpe::create.
        if (model.value("type", "") == "WordPiece")
            impl->model = WordPiece::create(model, file);
        else
            impl->model = Bpe::create(model, file);
        impl->decoder = Decoder::fromJson(spec.value("decoder", nlohmann::json()));
        readPostProcessor(spec.value("post_processor", nlohmann::json()), impl->prefixIds,
                          impl->suffixIds);

        std::vector<AddedToken> added;
        for (const auto& entry : spec.value("added_tokens", nlohmann::json::array())) {
            AddedToken token;
            token.id = entry.at("id").get<int>();
            token.content = entry.at("content").get<std::string>();
            token.singleWord = entry.value("single_word", false);
            token.leftStrip = entry.value("lstrip", false);
            token.rightStrip = entry.value("rstrip", false);
            token.normalized = entry.value("normalized", false);
            token.special = entry.value("special", false);
            added.push_back(std::move(token));
        }
        const Normalizer* normalizer = impl->normalizer.get();
        // build gets the normalizer as a callback, one that leaves text unchanged when the file
        // has none.
        impl->added.build(std::move(added), [normalizer](std::string& text) {
            if (normalizer) normalizer->normalize(text);
        });
    } catch (const nlohmann::json::exception& e) {
        throw TokenizerError(std::string("The model's tokenizer files are damaged: ") + e.what());
    }
    impl->bos = configToken(impl->config, "bos_token");
    impl->eos = configToken(impl->config, "eos_token");
    impl->unknown = configToken(impl->config, "unk_token");
    // The config's unk_token takes precedence over the model's.
    if (!impl->unknown) impl->unknown = impl->model->unknownToken();
    return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

// Invalid UTF-8 is repaired first, so the normalizer, ICU and the model only ever see valid text.
std::vector<int> Tokenizer::encode(const std::string& text, bool addSpecialTokens) const {
    std::vector<Section> sections{
        {isValidUtf8(text) ? text : repairUtf8(text), std::nullopt, true}};
    // Added tokens are split out once before the normalizer and once after it. The normalizer runs
    // only on sections not yet taken as added tokens.
    impl_->added.split(sections, false);
    if (impl_->normalizer)
        for (auto& section : sections)
            if (!section.addedId) impl_->normalizer->normalize(section.text);
    impl_->added.split(sections, true);

    std::vector<int> ids;
    if (addSpecialTokens) ids = impl_->prefixIds;
    std::vector<Piece> pieces;
    for (auto& section : sections) {
        if (section.addedId) {
            ids.push_back(*section.addedId);
            continue;
        }
        // Each remaining section starts as one piece and keeps its atStart flag. Only text at the
        // true start of the input can trigger Metaspace's "first" scheme.
        pieces.assign(1, Piece{std::move(section.text), section.atStart});
        if (impl_->preTokenizer) impl_->preTokenizer->split(pieces);
        // Each word is encoded separately, its ids appended in order.
        for (const auto& piece : pieces)
            impl_->model->encodeWord(piece.text, ids);
    }
    if (addSpecialTokens) ids.insert(ids.end(), impl_->suffixIds.begin(), impl_->suffixIds.end());
    return ids;
}

std::vector<int> Tokenizer::encodeTruncated(const std::string& text, size_t maxLength) const {
    std::vector<int> ids = encode(text, false);
    const size_t special = impl_->prefixIds.size() + impl_->suffixIds.size();
    // Only the content is cut, leaving room for the special ids. With one prefix id, one suffix id
    // and maxLength 5, three content ids remain. With maxLength 1 the content is emptied and just
    // the two special ids are returned.
    ids.resize(std::min(ids.size(), maxLength > special ? maxLength - special : 0));
    ids.insert(ids.begin(), impl_->prefixIds.begin(), impl_->prefixIds.end());
    ids.insert(ids.end(), impl_->suffixIds.begin(), impl_->suffixIds.end());
    return ids;
}

std::string Tokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (const int id : ids) {
        // Added tokens are looked up first, so for an id in both tables the added token's text
        // wins.
        if (const AddedToken* added = impl_->added.byId(id)) {
            if (!(skipSpecialTokens && added->special)) tokens.push_back(added->content);
        } else if (const std::string* token = impl_->model->idToToken(id)) {
            tokens.push_back(*token);
        }
        // Ids outside the vocabulary have no text and are left out.
    }
    // Without a decoder the tokens are joined with single spaces.
    if (!impl_->decoder) {
        std::string joined;
        for (size_t i = 0; i < tokens.size(); ++i)
            joined += (i ? " " : "") + tokens[i];
        return joined;
    }
    // The decoder rewrites the token list in place. The pieces are then concatenated with no
    // separator.
    impl_->decoder->decode(tokens);
    std::string text;
    for (const auto& token : tokens)
        text += token;
    return text;
}

std::optional<int> Tokenizer::convertTokenToId(const std::string& token) const {
    // Added tokens take precedence over the model's vocabulary, as in decode().
    if (const AddedToken* added = impl_->added.byContent(token)) return added->id;
    return impl_->model->tokenToId(token);
}

std::optional<std::string> Tokenizer::convertIdToToken(int id) const {
    if (const AddedToken* added = impl_->added.byId(id)) return added->content;
    if (const std::string* token = impl_->model->idToToken(id)) return *token;
    return std::nullopt;
}

std::optional<std::string> Tokenizer::bosToken() const {
    return impl_->bos;
}
std::optional<std::string> Tokenizer::eosToken() const {
    return impl_->eos;
}
std::optional<std::string> Tokenizer::unknownToken() const {
    return impl_->unknown;
}

// At most one id: empty when the config names no eos token or the token has no id.
std::vector<int> Tokenizer::eosTokenIds() const {
    if (!impl_->eos) return {};
    if (const auto id = convertTokenToId(*impl_->eos)) return {*id};
    return {};
}

std::vector<int>
Tokenizer::applyChatTemplate(const nlohmann::ordered_json& messages,
                             const nlohmann::ordered_json& tools,
                             const nlohmann::ordered_json& additionalContext) const {
    std::string prompt;
    {
        // The lock is held through rendering as well as the search, so concurrent calls render one
        // at a time.
        std::lock_guard lock(impl_->templateMutex);
        // The search runs once per tokenizer. A failed search is remembered too, so later calls
        // throw MissingChatTemplate without searching again.
        if (!impl_->templateSearched) {
            impl_->chatTemplate = ChatTemplate::find(impl_->folder, impl_->config);
            impl_->templateSearched = true;
        }
        if (!impl_->chatTemplate) throw MissingChatTemplate("This model has no chat template.");
        // A null additionalContext is passed on as an empty object. A missing bos or eos token
        // reaches the template as an empty string.
        prompt = impl_->chatTemplate->render(
            messages, tools, /*addGenerationPrompt=*/true,
            additionalContext.is_null() ? nlohmann::ordered_json::object() : additionalContext,
            impl_->bos.value_or(""), impl_->eos.value_or(""));
    }
    // The template writes the start token itself; adding it again would double it.
    return encode(prompt, false);
}

} // namespace haldimere::runtime
