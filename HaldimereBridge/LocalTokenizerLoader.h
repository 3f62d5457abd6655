// The tokenizer loader that model loading hands to the runtime: it builds the tokenizer from the
// files inside the model folder (strictly: no tokenizer_config.json, no tokenizer) and never
// fetches anything.
#pragma once

#include "ModelRuntime/ModelTokenizer.h"

namespace haldimere {

class LocalTokenizerLoader : public runtime::TokenizerLoader {
  public:
    // A TokenizerBridge around the library's tokenizer; the library's errors pass on unchanged.
    std::unique_ptr<runtime::ModelTokenizer>
    load(const std::filesystem::path& folder) const override;
};

} // namespace haldimere
