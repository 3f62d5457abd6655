// BERT's pre-tokenizer ("BertPreTokenizer" in tokenizer.json): words end at white space, which
// is dropped, and every punctuation character is a word of its own.
#pragma once

#include "ModelRuntime/tokenizer/PreTokenizer.h"

namespace haldimere::runtime::tokenizer {

class BertPreTokenizer final : public PreTokenizer {
  public:
    void split(std::vector<Piece>& pieces) const override;
};

} // namespace haldimere::runtime::tokenizer
