// What the matter list shows of one matter: its identifier, name and creation time.
#pragma once

#include "HaldimereCore/store/Date.h"

#include <string>

namespace haldimere {

struct MatterInfo {
    std::string id; // lowercase UUID, also the matter's folder name
    std::string name;
    Date created;

    bool operator==(const MatterInfo&) const = default;
};

} // namespace haldimere
