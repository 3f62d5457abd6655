// Windowed decoding: each push decodes only the ids since the previous emitted piece, so a long
// reply costs linear time.
#include "ModelRuntime/IncrementalDecoder.h"

namespace haldimere::runtime {
namespace {

bool endsWithReplacement(const std::string& text) {
    return text.size() >= 3 && text.compare(text.size() - 3, 3, "\xEF\xBF\xBD") == 0;
}

} // namespace

std::string IncrementalDecoder::pending() const {
    std::string before = tokenizer_.decode({window_.begin(), window_.begin() + emittedIds_}, false);
    std::string all = tokenizer_.decode(window_, false);
    // Decoding the longer window renders the emitted part the same way, so the new text is
    // what lies beyond it.
    if (all.size() <= before.size()) return {};
    return all.substr(before.size());
}

std::string IncrementalDecoder::push(int id) {
    window_.push_back(id);
    std::string piece = pending();
    if (piece.empty() || endsWithReplacement(piece)) return {};
    // Keep the just-emitted ids as the context of the next decode.
    window_.erase(window_.begin(), window_.begin() + emittedIds_);
    emittedIds_ = window_.size();
    return piece;
}

std::string IncrementalDecoder::finish() {
    std::string piece = pending();
    window_.clear();
    emittedIds_ = 0;
    return piece;
}

} // namespace haldimere::runtime
