// Builds the folder's tokenizer and wraps it for the runtime.
#include "HaldimereBridge/LocalTokenizerLoader.h"

#include "HaldimereBridge/TokenizerBridge.h"

namespace haldimere {

std::unique_ptr<runtime::ModelTokenizer>
LocalTokenizerLoader::load(const std::filesystem::path& folder) const {
    return std::make_unique<TokenizerBridge>(runtime::Tokenizer::load(folder));
}

} // namespace haldimere
