// Turns generated token ids into text pieces as they arrive, holding text back while it ends in
// a partial UTF-8 character (which the tokenizer decodes as U+FFFD) so that no piece splits one.
#pragma once

#include "ModelRuntime/ModelTokenizer.h"

#include <string>
#include <vector>

namespace haldimere::runtime {

class IncrementalDecoder {
  public:
    explicit IncrementalDecoder(const ModelTokenizer& tokenizer) : tokenizer_(tokenizer) {}

    // The new text that `id` completes; empty while a character is still partial.
    std::string push(int id);
    // Whatever is still held back, as the tokenizer decodes it.
    std::string finish();

  private:
    std::string pending() const;

    const ModelTokenizer& tokenizer_;
    // Ids from the start of the last emitted piece on. Decoding always starts at the same id
    // as the text already emitted, so rules that depend on the first token (a SentencePiece
    // decoder strips one leading space) treat both decodes alike.
    std::vector<int> window_;
    size_t emittedIds_ = 0; // ids of window_ whose text has been emitted
};

} // namespace haldimere::runtime
