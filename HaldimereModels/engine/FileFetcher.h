// One transfer of one file with libcurl, streamed straight into the install's private part
// file. A fetcher is made for every attempt and used once; it runs on the install's worker
// thread. The catalog gives each file's size, so a server that announces or sends more is
// stopped before it can fill the disk.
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
    // `dest` is the open part file (emptied when the transfer starts; the fetcher does not own
    // it); `expectedBytes` the catalog size of the file; `onWrite` receives the total body bytes
    // written so far (on the calling thread, after every write), never more than expectedBytes.
    FileFetcher(int dest, std::int64_t expectedBytes, std::function<void(std::int64_t)> onWrite);

    FileFetcher(const FileFetcher&) = delete;
    FileFetcher& operator=(const FileFetcher&) = delete;

    // Fetches `address` (a plain GET) into the part file, following redirects that `hub`
    // permits. Returns the final HTTP status; only a 200 answer's body is written. Throws
    // WrongSize when a 200 answer announces another length than expectedBytes (before any of
    // its body is written) or sends more than expectedBytes, TransferError when the transfer
    // fails and InstallCancelled soon after `cancelled` is set.
    int run(const std::string& address, const HubAddress& hub, const TransferLimits& limits,
            const std::atomic<bool>& cancelled);

  private:
    int dest_;
    std::int64_t expectedBytes_;
    std::function<void(std::int64_t)> onWrite_;
};

} // namespace haldimere::downloader
