// Tokenizes a corpus with the outside reference library (tests/reference/tokenize.js under
// Node.js), so tests can compare the project's tokenizer with it id for id.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace haldimere::runtime::testing {

// True when the reference packages are installed (scripts/install-deps installs them).
bool referenceTokenizerAvailable();

// Per text of the corpus (a JSON list of strings): "ids", "idsWithSpecialTokens", "decoded"
// and "decodedSkippingSpecialTokens". Null when the reference script fails.
nlohmann::json referenceTokenization(const std::filesystem::path& tokenizerJson,
                                     const std::filesystem::path& corpusJson);

} // namespace haldimere::runtime::testing
