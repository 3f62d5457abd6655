// Streaming detokenization: decodes a short window of recent ids and hands out only text that
// ends on a whole character, so a character spread over several byte tokens is never split.
#include "ModelRuntime/tokenizer/Tokenizer.h"

namespace haldimere::runtime {

namespace {

const std::string replacementCharacter = "\xEF\xBF\xBD";

bool endsWithReplacement(const std::string& text) {
    return text.size() >= replacementCharacter.size() &&
           text.compare(text.size() - replacementCharacter.size(), replacementCharacter.size(),
                        replacementCharacter) == 0;
}

} // namespace

StreamingDetokenizer::StreamingDetokenizer(const Tokenizer& tokenizer) : tokenizer_(tokenizer) {}

std::string StreamingDetokenizer::push(int id) {
    window_.push_back(id);
    const std::vector<int> emitted(window_.begin(),
                                   window_.begin() + static_cast<std::ptrdiff_t>(readOffset_));
    const std::string before = tokenizer_.decode(emitted, true);
    const std::string all = tokenizer_.decode(window_, true);
    // A trailing U+FFFD is an unfinished character (bytes still to come): wait for them.
    if (all.size() <= before.size() || endsWithReplacement(all)) return {};
    std::string text = all.substr(before.size());
    // The ids just emitted stay as context for the next window.
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(readOffset_));
    readOffset_ = window_.size();
    return text;
}

std::string StreamingDetokenizer::finish() {
    const std::vector<int> emitted(window_.begin(),
                                   window_.begin() + static_cast<std::ptrdiff_t>(readOffset_));
    const std::string before = tokenizer_.decode(emitted, true);
    const std::string all = tokenizer_.decode(window_, true);
    window_.clear();
    readOffset_ = 0;
    return all.size() > before.size() ? all.substr(before.size()) : std::string();
}

} // namespace haldimere::runtime
