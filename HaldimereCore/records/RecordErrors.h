// The errors of the session record: a key or signature that cannot be made, and a record that
// cannot be written or read back.
#pragma once

#include <stdexcept>

namespace haldimere {

// The signer failed to make a key or a signature.
struct SigningError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A record that cannot be written as JSON, or JSON that is not a record.
struct SessionRecordError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace haldimere
