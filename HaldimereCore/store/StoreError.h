// The storage layer's one error type: what the SQLite layer, the matter store and the matter
// library throw when a database cannot be read or written, or a matter is gone.
#pragma once

#include <stdexcept>
#include <string>

namespace haldimere {

// A storage failure. what() is the sentence the user sees.
class StoreError : public std::runtime_error {
  public:
    enum class Kind { sqlite, noSuchMatter };

    // SQLite's own message; described as "Storage error: " followed by it.
    static StoreError sqlite(const std::string& message);
    // A matter whose database is gone.
    static StoreError noSuchMatter();

    Kind kind() const { return kind_; }
    // The SQLite message of a `sqlite` error; empty for `noSuchMatter`.
    const std::string& message() const { return message_; }

  private:
    StoreError(Kind kind, std::string message, const std::string& description);

    Kind kind_;
    std::string message_;
};

} // namespace haldimere
