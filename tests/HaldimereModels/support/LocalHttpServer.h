// A small HTTP/1.1 server on 127.0.0.1 for the downloader's tests and benchmark. Each path is
// given a behaviour: a body, a file, a bare status, a body cut short, a body that stalls, a
// redirect, or a body sent slowly. One request per connection; unknown paths answer 404.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace haldimere::downloader::testing {

class LocalHttpServer {
  public:
    LocalHttpServer();
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    // "http://127.0.0.1:<port>/"
    std::string base() const;
    std::uint16_t port() const { return port_; }

    void serve(const std::string& path, std::string body);
    void serveFile(const std::string& path, const std::filesystem::path& file);
    void answer(const std::string& path, int status);
    // Announces the whole body's length but sends only the first `sent` bytes, then closes.
    void truncate(const std::string& path, std::string body, std::size_t sent);
    // Sends the first `sent` bytes of the body, then holds the connection open, silent.
    void stall(const std::string& path, std::string body, std::size_t sent);
    void redirect(const std::string& path, std::string location);
    // A hostile answer: 200 with `announced` as its Content-Length (none when negative, the body
    // then ending when the connection closes), followed by `sent` bytes of filler.
    void flood(const std::string& path, std::int64_t announced, std::size_t sent);
    // The filler bytes of `path`'s flood answers that the client took (all its requests).
    std::int64_t flooded(const std::string& path) const;
    // Sends the body in pieces of `piece` bytes with `pause` between them.
    void throttle(const std::string& path, std::string body, std::size_t piece,
                  std::chrono::milliseconds pause);

    // How many requests arrived for `path`, or for any path.
    int requests(const std::string& path) const;
    int totalRequests() const;

  private:
    struct Route {
        enum class Kind { body, file, status, truncated, stall, redirect, slow, flood };
        Kind kind = Kind::body;
        std::string body;
        std::filesystem::path file;
        int status = 200;
        std::size_t sent = 0;
        std::string location;
        std::size_t piece = 0;
        std::chrono::milliseconds pause{0};
        std::int64_t announced = -1;
    };

    void setRoute(const std::string& path, Route route);
    void acceptLoop();
    void handle(int connection);
    bool sendAll(int connection, const char* data, std::size_t length);
    void hold(int connection);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;         // guarded by mutex_
    std::map<std::string, int> counts_;           // guarded by mutex_
    std::map<std::string, std::int64_t> flooded_; // guarded by mutex_
    std::vector<std::thread> connections_;        // guarded by mutex_
    std::thread acceptor_;
};

} // namespace haldimere::downloader::testing
