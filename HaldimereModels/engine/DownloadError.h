// The download engine's own failures. Each one carries the sentence the user sees, so the
// install can end with it unchanged in the status box.
#pragma once

#include <stdexcept>
#include <string>

namespace haldimere::downloader {

class DownloadError : public std::runtime_error {
  public:
    enum class Kind { http, fingerprint, noSource, folderMismatch };

    // The server answered with a status other than 200.
    static DownloadError http(int status);
    // A fetched file's size or SHA-256 differs from the catalog; `path` is its catalog path.
    static DownloadError fingerprint(const std::string& path);
    // The release has no download address for a file.
    static DownloadError noSource();
    // The finished folder's fingerprint differs from the release's.
    static DownloadError folderMismatch();

    Kind kind() const { return kind_; }
    int status() const { return status_; }

  private:
    DownloadError(Kind kind, const std::string& sentence, int status = 0);

    Kind kind_;
    int status_;
};

// A transfer that did not finish: no connection, a lost connection, a refused address, a full
// disk. The text is the sentence the user sees.
class TransferError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A 200 answer whose announced length or body differs from the catalog size of the file; the
// install turns it into the file's fingerprint failure.
class WrongSize : public std::runtime_error {
  public:
    WrongSize() : std::runtime_error("The download server sent a file of the wrong size.") {}
};

// The install task was cancelled; it ends quietly in the idle state.
class InstallCancelled : public std::exception {
  public:
    const char* what() const noexcept override { return "The download was cancelled."; }
};

} // namespace haldimere::downloader
