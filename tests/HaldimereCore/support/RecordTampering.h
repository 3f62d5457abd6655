// Every single-field change of an exported session record, to show that each one breaks the
// signature.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace haldimere::testing {

struct Tampering {
    std::string what;       // which member and how
    nlohmann::json changed; // the whole record with that one change
};

// Each character of each text replaced and each text lengthened, each integer moved by one,
// each Boolean flipped, each member and list element removed, each list lengthened.
std::vector<Tampering> everySingleChange(const nlohmann::json& exported);

// Whether the changed JSON still reads as a record whose signature verifies.
bool stillVerifies(const nlohmann::json& changed);

} // namespace haldimere::testing
