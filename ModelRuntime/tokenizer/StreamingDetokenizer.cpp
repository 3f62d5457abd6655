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

// The window's text, and how many of its bytes the ids already emitted make.
struct WindowText {
    std::string all;
    size_t emitted;
};

WindowText decodeWindow(const Tokenizer& tokenizer, const std::vector<int>& window,
                        size_t readOffset) {
    const std::vector<int> emitted(window.begin(),
                                   window.begin() + static_cast<std::ptrdiff_t>(readOffset));
    return {tokenizer.decode(window, true), tokenizer.decode(emitted, true).size()};
}

} // namespace

StreamingDetokenizer::StreamingDetokenizer(const Tokenizer& tokenizer) : tokenizer_(tokenizer) {}

std::string StreamingDetokenizer::push(int id) {
    window_.push_back(id);
    const WindowText text = decodeWindow(tokenizer_, window_, readOffset_);
    // A trailing U+FFFD is an unfinished character (bytes still to come): wait for them.
    if (text.all.size() <= text.emitted || endsWithReplacement(text.all)) return {};
    // The ids just emitted stay as context for the next window.
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(readOffset_));
    readOffset_ = window_.size();
    return text.all.substr(text.emitted);
}

std::string StreamingDetokenizer::finish() {
    const WindowText text = decodeWindow(tokenizer_, window_, readOffset_);
    window_.clear();
    readOffset_ = 0;
    return text.all.size() > text.emitted ? text.all.substr(text.emitted) : std::string();
}

} // namespace haldimere::runtime
