// One transfer of one file with libcurl, streamed straight into its ".part" file. A fetcher is
// made for every attempt and used once; it runs on the install's worker thread.
#pragma once

#include "HaldimereModels/engine/HubAddress.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace haldimere::downloader {

// How long a transfer may take to connect and how slow it may get before it is given up, so
// that a dead connection fails instead of hanging.
struct TransferLimits {
    std::chrono::seconds connectTimeout{20};
    std::chrono::seconds lowSpeedTime{30}; // slower than lowSpeedBytes per second this long
    long lowSpeedBytes = 1000;
    int maxRedirects = 10;
};

class FileFetcher {
  public:
    // `dest` is the part file, created or emptied when the transfer starts; `onWrite` receives
    // the total body bytes written so far (on the calling thread, after every write).
    FileFetcher(std::filesystem::path dest, std::function<void(std::int64_t)> onWrite);

    FileFetcher(const FileFetcher&) = delete;
    FileFetcher& operator=(const FileFetcher&) = delete;

    // Fetches `address` (a plain GET) into the part file, following redirects that `hub`
    // permits. Returns the final HTTP status; only a 200 answer's body is written. Throws
    // TransferError when the transfer fails and InstallCancelled soon after `cancelled` is set.
    int run(const std::string& address, const HubAddress& hub, const TransferLimits& limits,
            const std::atomic<bool>& cancelled);

  private:
    std::filesystem::path dest_;
    std::function<void(std::int64_t)> onWrite_;
};

} // namespace haldimere::downloader
