// The error every failed model load throws; what() is the sentence shown to the user.
#pragma once

#include <stdexcept>
#include <string>

namespace haldimere::runtime {

class ModelLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace haldimere::runtime
