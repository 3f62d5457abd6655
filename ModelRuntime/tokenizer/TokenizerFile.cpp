// Reading tokenizer.json with a streaming parser: the vocabulary and merges are collected as
// they go by; every other part is handed to nlohmann's own tree builder.
#include "ModelRuntime/tokenizer/TokenizerFile.h"

#include "ModelRuntime/io/ModelFile.h"
#include "ModelRuntime/tokenizer/Tokenizer.h"

namespace haldimere::runtime::tokenizer {

namespace {

using Json = nlohmann::json;

// SAX handler for Json::sax_parse that passes every event to tree_, which builds file.spec, except
// inside "model"."vocab" and "model"."merges". Those two are collected into file.vocab and
// file.merges, and the tree builder gets one null in their place, so spec keeps both keys with a
// null value. Returning false from any event stops the parse; malformed_ and tooDeep_ record which
// cause it was.
class Handler {
  public:
    explicit Handler(TokenizerFile& file) : file_(file), tree_(file.spec) {}

    bool malformed() const { return malformed_; }
    bool nestsTooDeeply() const { return tooDeep_; }

    bool null() { return normal() ? tree_.null() : fail(); }
    bool boolean(bool value) { return normal() ? tree_.boolean(value) : fail(); }
    bool number_float(Json::number_float_t value, const std::string& text) {
        return normal() ? tree_.number_float(value, text) : fail();
    }
    bool number_integer(Json::number_integer_t value) {
        // Inside the vocabulary each integer is the id for the key just stored in pendingKey_; an
        // id below 0 or above INT32_MAX makes the file malformed.
        if (mode_ == Mode::vocab)
            return value >= 0 && value <= INT32_MAX ? addVocab(value) : fail();
        return normal() ? tree_.number_integer(value) : fail();
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        if (mode_ == Mode::vocab)
            return value <= INT32_MAX ? addVocab(static_cast<int64_t>(value)) : fail();
        return normal() ? tree_.number_unsigned(value) : fail();
    }
    bool binary(Json::binary_t& value) { return normal() ? tree_.binary(value) : fail(); }
    bool string(std::string& value) {
        // Inside a pair array every string is kept; end_array then checks that there were exactly
        // two.
        if (mode_ == Mode::mergePair) {
            pair_.push_back(std::move(value));
            return true;
        }
        if (mode_ == Mode::merges) {
            // Older files write "left right"; a leading "#version" line is not a merge.
            if (file_.merges.empty() && value.rfind("#version", 0) == 0) return true;
            const size_t space = value.find(' ');
            // A string merge without a space is flagged for the caller and dropped, and parsing
            // goes on.
            if (space == std::string::npos) {
                file_.mergeWithoutSpace = true;
                return true;
            }
            file_.merges.emplace_back(value.substr(0, space), value.substr(space + 1));
            return true;
        }
        return normal() ? tree_.string(value) : fail();
    }
    bool key(std::string& name) {
        if (mode_ == Mode::vocab) {
            pendingKey_ = std::move(name);
            return true;
        }
        // The depth checks assume keys arrive after their container's start event. At depth 1 the
        // key names a root entry, and at depth 2 an entry of that root value; atModelField needs
        // both to match.
        if (depth_ == 1) rootKey_ = name;
        if (depth_ == 2) modelKey_ = name;
        return tree_.key(name);
    }
    bool start_object(std::size_t size) {
        // A container inside the vocabulary, or inside a merge pair, fails because normal() is
        // false, so the vocabulary must be a flat object of integers.
        if (!normal()) return fail();
        if (++depth_ > maxJsonDepth) return tooDeep();
        if (atModelField("vocab")) {
            mode_ = Mode::vocab;
            return true;
        }
        return tree_.start_object(size);
    }
    bool end_object() {
        --depth_;
        // Containers cannot nest inside the vocabulary, so the first end_object seen in vocab mode
        // closes it, and null stands in its place in spec.
        if (mode_ == Mode::vocab) {
            mode_ = Mode::normal;
            return tree_.null();
        }
        return tree_.end_object();
    }
    bool start_array(std::size_t size) {
        // Each array inside the merge list is one pair; depth_ still rises so that its end_array
        // balances it.
        if (mode_ == Mode::merges) {
            mode_ = Mode::mergePair;
            pair_.clear();
            ++depth_;
            return true;
        }
        if (!normal()) return fail();
        if (++depth_ > maxJsonDepth) return tooDeep();
        if (atModelField("merges")) {
            mode_ = Mode::merges;
            return true;
        }
        return tree_.start_array(size);
    }
    bool end_array() {
        --depth_;
        if (mode_ == Mode::mergePair) {
            if (pair_.size() != 2) return fail();
            file_.merges.emplace_back(std::move(pair_[0]), std::move(pair_[1]));
            mode_ = Mode::merges;
            return true;
        }
        // Reached only when the merge list itself closes, since a pair's close is handled above.
        if (mode_ == Mode::merges) {
            mode_ = Mode::normal;
            return tree_.null();
        }
        return tree_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& error) {
        return tree_.parse_error(position, token, error); // throws
    }

  private:
    enum class Mode { normal, vocab, merges, mergePair };

    bool normal() const { return mode_ == Mode::normal; }
    // True when the container just opened is the value of "model"."<name>".
    bool atModelField(const char* name) const {
        return depth_ == 3 && rootKey_ == "model" && modelKey_ == name;
    }
    bool addVocab(int64_t id) {
        file_.vocab.emplace_back(std::move(pendingKey_), static_cast<int>(id));
        return true;
    }
    bool fail() {
        malformed_ = true;
        return false;
    }
    // The tree is copied and walked recursively later: deep nesting would overflow the stack.
    bool tooDeep() {
        tooDeep_ = true;
        return false;
    }

    TokenizerFile& file_;
    nlohmann::detail::json_sax_dom_parser<Json> tree_;
    Mode mode_ = Mode::normal;
    int depth_ = 0; // containers open at the current position
    std::string rootKey_, modelKey_, pendingKey_;
    std::vector<std::string> pair_;
    bool malformed_ = false;
    bool tooDeep_ = false;
};

} // namespace

TokenizerFile parseTokenizerFile(const std::string& text) {
    TokenizerFile file;
    Handler handler(file);
    const bool complete = Json::sax_parse(text, &handler);
    // Deep nesting is checked first: it also leaves complete false, and it needs its own message.
    if (handler.nestsTooDeeply())
        throw TokenizerError("The model's tokenizer.json nests too deeply to be read.");
    if (!complete || handler.malformed())
        throw TokenizerError(
            "The model's tokenizer files are damaged: the vocabulary or merge list is malformed.");
    return file;
}

} // namespace haldimere::runtime::tokenizer
