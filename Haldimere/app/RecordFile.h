// RecordFile: how the launch broker saves a session record for the sandboxed program. The
// program may write only under its own folders; the broker, outside the sandbox, writes the
// record where the person chose, but only a file that cannot be one that runs code: a session
// record exactly as this program writes it, under a name ending in ".json", in no hidden folder.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace haldimere::desktop {

// The sentence that says why a record was not saved.
struct RecordFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class RecordFile {
  public:
    // Records are small; anything larger is refused unread.
    static constexpr std::size_t largest = 16u << 20;

    // Checks `path` and `bytes` and writes the bytes as a new file that then takes the path's
    // place whole (an earlier file of that name is replaced, never written into). Accepted:
    // - `path` is absolute, at most 4096 bytes, and its name ends in ".json";
    // - no part of it, and no part of the folder it really lands in once links are followed,
    //   starts with "." (no hidden folders such as ~/.config or ~/.local, no "..");
    // - a file already at the path is a plain file (not a link, folder or device) that reads
    //   as a session record: an export replaces an earlier record, never another file;
    // - `bytes` are at most `largest` and are a session record exactly as SessionRecord::json()
    //   writes it, so nothing but the record's own members can be in the file.
    // The file is created with mode 0644 less the umask: never executable.
    // Throws RecordFileError with the sentence the user sees.
    static void save(const std::string& path, std::string_view bytes);

    // The checks of save() that concern the place alone, so that a place that will be refused is
    // refused before a record is made for it. Throws RecordFileError.
    static void checkPlace(const std::string& path);
};

} // namespace haldimere::desktop
