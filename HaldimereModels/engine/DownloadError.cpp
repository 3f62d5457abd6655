// The sentences of the download engine's own failures.
#include "HaldimereModels/engine/DownloadError.h"

namespace haldimere::downloader {

// The sentence becomes what(), which the install shows unchanged; status stays 0 except for http.
DownloadError::DownloadError(Kind kind, const std::string& sentence, int status)
    : std::runtime_error(sentence), kind_(kind), status_(status) {}

// A status of 503 gives "The download server answered 503. Try again later." and status() returns
// 503.
DownloadError DownloadError::http(int status) {
    return DownloadError(
        Kind::http, "The download server answered " + std::to_string(status) + ". Try again later.",
        status);
}

// The catalog path opens the sentence.
DownloadError DownloadError::fingerprint(const std::string& path) {
    return DownloadError(Kind::fingerprint,
                         path + " didn't match its published fingerprint, so it wasn't kept. "
                                "Try again.");
}

DownloadError DownloadError::noSource() {
    return DownloadError(Kind::noSource, "This model has no download source.");
}

// Names no file, since the whole finished folder is checked.
DownloadError DownloadError::folderMismatch() {
    return DownloadError(Kind::folderMismatch,
                         "The finished model didn't match its published fingerprint.");
}

} // namespace haldimere::downloader
