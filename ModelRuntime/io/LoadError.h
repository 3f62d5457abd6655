// The error every failed model load throws; what() is the sentence shown to the user (the
// program's model loading adds its own prefix for an unsupported architecture).
#pragma once

#include <stdexcept>
#include <string>

namespace haldimere::runtime {

class LoadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace haldimere::runtime
