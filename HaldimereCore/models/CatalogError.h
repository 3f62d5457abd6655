// The model layer's error: a catalog file that breaks the strict reading rules. (Fingerprinting
// a folder fails with the file system's own error.)
#pragma once

#include <stdexcept>

namespace haldimere {

// Thrown when bytes are not a catalog by the strict reading rules.
class CatalogError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace haldimere
