// How the desktop program writes an exported session record to the file the person chose. The
// program's entry gives AppModel a writer that goes through the launch broker, which may write
// outside the sandbox's folders; the default writes the file itself, and tests give a double.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace haldimere::desktop {

// The sentence that says why the record was not saved ("Couldn't save the session record: …").
struct RecordWriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class RecordWriter {
  public:
    virtual ~RecordWriter() = default;

    // Refuses, before any record is made, a place where write() would refuse every record.
    // Throws RecordWriteError; by default every place is worth trying.
    virtual void checkPlace(const std::filesystem::path& path) { (void)path; }

    // Writes `bytes` as the file `path`, whole or not at all. Throws RecordWriteError.
    virtual void write(const std::filesystem::path& path, const std::string& bytes) = 0;
};

} // namespace haldimere::desktop
