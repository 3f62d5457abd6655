// The outcome of one question: the checked answer, the passages its citations point into and
// the model's raw reply.
#pragma once

#include "HaldimereCore/answering/Citations.h"
#include "HaldimereCore/store/Search.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace haldimere {

struct Answer {
    std::string question; // trimmed
    CheckedAnswer checked;
    std::vector<Passage> passages; // in prompt order; citation n is passages[n - 1]
    bool modelCalled = false;
    std::string raw; // the model's unprocessed reply; empty when not called

    // The passage a citation number names, when 1 <= n <= passages.size().
    std::optional<Passage> passage(std::int64_t n) const {
        if (n < 1 || n > std::int64_t(passages.size())) return std::nullopt;
        return passages[std::size_t(n - 1)];
    }
    bool isNotFound() const { return checked.isNotFound(); }
};

} // namespace haldimere
