// The loopback test server: a thread accepts connections and each connection gets a thread of
// its own, so a stalled answer never holds up the next request.
#include "LocalHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace haldimere::downloader::testing {
namespace {

// Gives the reason phrase for the status line; codes without their own case get the word "Status".
const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// A negative length leaves the Content-Length out.
std::string header(int status, std::int64_t length, const std::string& extra = {}) {
    // Every answer says Connection: close, so a client sends one request per connection; `extra`
    // must end in CRLF because it goes just before the blank line, as the redirect's Location
    // header does.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" +
           (length >= 0 ? "Content-Length: " + std::to_string(length) + "\r\n" : "") +
           "Content-Type: application/octet-stream\r\nConnection: close\r\n" + extra + "\r\n";
}

} // namespace

LocalHttpServer::LocalHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("test server: socket failed");
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname then reads back into port_.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0)
        throw std::runtime_error("test server: bind or listen failed");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The acceptor thread starts last, once the listener and port are ready.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LocalHttpServer::~LocalHttpServer() {
    // stopping_ is set before joining, so the accept loop and handlers waiting in poll leave
    // within one 50 ms timeout.
    stopping_ = true;
    // The acceptor is joined before the connection list is taken, so no new connection thread can
    // be added after the swap.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(connections_);
    }
    // The joins happen outside the lock because handlers take mutex_ to count requests and record
    // floods; joining while holding it could deadlock.
    for (auto& thread : threads)
        thread.join();
    ::close(listener_);
}

std::string LocalHttpServer::base() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void LocalHttpServer::setRoute(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    // A later route for the same path replaces the earlier one; connections already being handled
    // keep the copy they took.
    routes_[path] = std::move(route);
}

void LocalHttpServer::serve(const std::string& path, std::string body) {
    Route route;
    route.body = std::move(body);
    setRoute(path, std::move(route));
}

void LocalHttpServer::serveFile(const std::string& path, const std::filesystem::path& file) {
    Route route;
    route.kind = Route::Kind::file;
    route.file = file;
    setRoute(path, std::move(route));
}

void LocalHttpServer::answer(const std::string& path, int status) {
    Route route;
    route.kind = Route::Kind::status;
    route.status = status;
    route.body = "<html><body>" + std::to_string(status) + "</body></html>";
    setRoute(path, std::move(route));
}

// Announces the full body length but sends only the first `sent` bytes before ending the
// connection, so the client sees a short body.
void LocalHttpServer::truncate(const std::string& path, std::string body, std::size_t sent) {
    Route route;
    route.kind = Route::Kind::truncated;
    route.body = std::move(body);
    route.sent = sent;
    setRoute(path, std::move(route));
}

// Like truncate, but after the partial body the connection stays open and silent until the client
// closes it or the server stops.
void LocalHttpServer::stall(const std::string& path, std::string body, std::size_t sent) {
    Route route;
    route.kind = Route::Kind::stall;
    route.body = std::move(body);
    route.sent = sent;
    setRoute(path, std::move(route));
}

void LocalHttpServer::redirect(const std::string& path, std::string location) {
    Route route;
    route.kind = Route::Kind::redirect;
    route.status = 302;
    route.location = std::move(location);
    setRoute(path, std::move(route));
}

void LocalHttpServer::throttle(const std::string& path, std::string body, std::size_t piece,
                               std::chrono::milliseconds pause) {
    Route route;
    route.kind = Route::Kind::slow;
    route.body = std::move(body);
    route.piece = piece;
    route.pause = pause;
    setRoute(path, std::move(route));
}

// Announces `announced` bytes but sends `sent` bytes of filler, which may be more or fewer;
// flooded reports how much actually went out.
void LocalHttpServer::flood(const std::string& path, std::int64_t announced, std::size_t sent) {
    Route route;
    route.kind = Route::Kind::flood;
    route.announced = announced;
    route.sent = sent;
    setRoute(path, std::move(route));
}

// Paths that were never flooded report 0, as unrequested paths do in requests.
std::int64_t LocalHttpServer::flooded(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = flooded_.find(path);
    return found == flooded_.end() ? 0 : found->second;
}

int LocalHttpServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(path);
    return found == counts_.end() ? 0 : found->second;
}

int LocalHttpServer::totalRequests() const {
    std::lock_guard lock(mutex_);
    // The total also counts requests for unknown paths, which were answered 404.
    int total = 0;
    for (const auto& [path, count] : counts_)
        total += count;
    return total;
}

void LocalHttpServer::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 50 ms timeout lets the loop notice stopping_ even when no client connects.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::lock_guard lock(mutex_);
        // Each connection gets its own thread, added under the lock because the destructor takes
        // the list; the thread closes the socket after handling.
        connections_.emplace_back([this, connection] {
            handle(connection);
            ::close(connection);
        });
    }
}

bool LocalHttpServer::sendAll(int connection, const char* data, std::size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL makes a send to a closed client fail with an error instead of raising
        // SIGPIPE; partial sends loop until every byte is out.
        const ssize_t sent = ::send(connection, data, length, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

void LocalHttpServer::hold(int connection) {
    // Stays silent until the client gives up or the server stops.
    while (!stopping_) {
        pollfd waiting{connection, POLLIN, 0};
        if (::poll(&waiting, 1, 50) > 0) {
            char scrap[256];
            // Whatever the client sends is read and discarded; recv returning 0 or less means the
            // client closed or failed.
            if (::recv(connection, scrap, sizeof scrap, 0) <= 0) return;
        }
    }
}

void LocalHttpServer::handle(int connection) {
    std::string request;
    char buffer[4096];
    // Reads until the blank line that ends the headers; any request body is ignored. A poll
    // timeout just loops, while an error or stopping_ drops the connection unanswered.
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd waiting{connection, POLLIN, 0};
        if (stopping_ || ::poll(&waiting, 1, 50) < 0) return;
        if (!(waiting.revents & POLLIN)) continue;
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    const auto firstSpace = request.find(' ');
    const auto secondSpace = request.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) return;
    // The path is the text between the first two spaces of the request line, e.g. "/a/b?x=1" from
    // "GET /a/b?x=1 HTTP/1.1", query included.
    const std::string path = request.substr(firstSpace + 1, secondSpace - firstSpace - 1);

    Route route;
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        // Every request is counted, even for unknown paths, and the route is copied under the lock
        // so the answer is sent without holding it.
        ++counts_[path];
        if (auto found = routes_.find(path); found != routes_.end()) {
            route = found->second;
            known = true;
        }
    }
    if (!known) {
        route.kind = Route::Kind::status;
        route.status = 404;
        route.body = "not found";
    }

    switch (route.kind) {
    case Route::Kind::body: {
        const std::string head = header(200, static_cast<std::int64_t>(route.body.size()));
        if (sendAll(connection, head.data(), head.size()))
            sendAll(connection, route.body.data(), route.body.size());
        break;
    }
    case Route::Kind::file: {
        const int file = ::open(route.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) return;
        // The size from fstat becomes the Content-Length, and sendfile advances offset until all
        // of it is sent, a send fails or the server stops.
        struct stat status {};
        ::fstat(file, &status);
        const std::string head = header(200, status.st_size);
        if (sendAll(connection, head.data(), head.size())) {
            off_t offset = 0;
            while (offset < status.st_size && !stopping_) {
                const ssize_t sent = ::sendfile(connection, file, &offset,
                                                static_cast<std::size_t>(status.st_size - offset));
                if (sent <= 0 && errno != EINTR) break;
            }
        }
        ::close(file);
        break;
    }
    case Route::Kind::status: {
        const std::string head = header(route.status, static_cast<std::int64_t>(route.body.size()));
        if (sendAll(connection, head.data(), head.size()))
            sendAll(connection, route.body.data(), route.body.size());
        break;
    }
    case Route::Kind::truncated:
    case Route::Kind::stall: {
        const std::string head = header(200, static_cast<std::int64_t>(route.body.size()));
        // min keeps a `sent` larger than the body from reading past it, so at most the whole body
        // goes out.
        if (sendAll(connection, head.data(), head.size()) &&
            sendAll(connection, route.body.data(), std::min(route.sent, route.body.size())) &&
            route.kind == Route::Kind::stall)
            hold(connection);
        break;
    }
    case Route::Kind::redirect: {
        const std::string head = header(302, 0, "Location: " + route.location + "\r\n");
        sendAll(connection, head.data(), head.size());
        break;
    }
    case Route::Kind::flood: {
        const std::string head = header(200, route.announced);
        if (!sendAll(connection, head.data(), head.size())) break;
        // Filler goes out in 64 KiB blocks, e.g. a `sent` of 150 KiB gives 64, 64 and 22 KiB, and
        // flooded_ grows only after each block is fully sent.
        const std::string filler(64 * 1024, 'x');
        for (std::size_t at = 0; at < route.sent && !stopping_; at += filler.size()) {
            const std::size_t length = std::min(filler.size(), route.sent - at);
            if (!sendAll(connection, filler.data(), length)) break;
            std::lock_guard lock(mutex_);
            flooded_[path] += static_cast<std::int64_t>(length);
        }
        break;
    }
    case Route::Kind::slow: {
        const std::string head = header(200, static_cast<std::int64_t>(route.body.size()));
        if (!sendAll(connection, head.data(), head.size())) break;
        // The last piece may be shorter: a 10-byte body in pieces of 4 goes out as 4, 4 and 2
        // bytes, with a pause after each.
        for (std::size_t at = 0; at < route.body.size() && !stopping_; at += route.piece) {
            const std::size_t length = std::min(route.piece, route.body.size() - at);
            if (!sendAll(connection, route.body.data() + at, length)) break;
            std::this_thread::sleep_for(route.pause);
        }
        break;
    }
    }
    ::shutdown(connection, SHUT_WR);
}

} // namespace haldimere::downloader::testing
