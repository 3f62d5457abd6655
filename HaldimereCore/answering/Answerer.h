// The answering road: one question about a matter through a generator, from the keyword call
// to the logged, citation-checked answer. MatterStore::ask is its public face.
#pragma once

#include "HaldimereCore/answering/Answer.h"
#include "HaldimereCore/answering/Generator.h"
#include "HaldimereCore/answering/Prompt.h"

#include <string>

namespace haldimere {

class MatterStore;

namespace Answerer {

// Answers on the caller's thread: keyword call, search, "asked", answer call, citation checks,
// "answered". Throws StoreError or the generator's error from the answer call; a failing
// keyword call only leaves the search without extra terms.
Answer ask(MatterStore& store, const std::string& question, Generator& generator,
           const TokenCallback& onToken);

} // namespace Answerer
} // namespace haldimere
