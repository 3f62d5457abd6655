// The storage error's two cases and the sentences the user sees for them.
#include "HaldimereCore/store/StoreError.h"

#include <utility>

namespace haldimere {

StoreError::StoreError(Kind kind, std::string message, const std::string& description)
    : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}

StoreError StoreError::sqlite(const std::string& message) {
    return StoreError(Kind::sqlite, message, "Storage error: " + message);
}

StoreError StoreError::noSuchMatter() {
    return StoreError(Kind::noSuchMatter, "", "That matter no longer exists.");
}

} // namespace haldimere
