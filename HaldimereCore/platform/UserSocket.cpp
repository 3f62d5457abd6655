// The checks of the one-copy guards' sockets: a socket path must fit sockaddr_un, its folder must
// be this user's alone, and a connection counts only from this user.
#include "HaldimereCore/platform/UserSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace haldimere {

namespace fs = std::filesystem;

bool UserSocket::address(const fs::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool UserSocket::isPrivateFolder(const fs::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

bool UserSocket::peerIsThisUser(int connection) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
           length == sizeof peer && peer.uid == ::getuid();
}

std::optional<fs::path> UserSocket::folderFor(std::string_view name) {
    const auto fits = [name](const fs::path& folder) {
        sockaddr_un unused{};
        return address(folder / name, unused);
    };
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        if (isPrivateFolder(runtime) && fits(runtime)) return fs::path(runtime);
    }
    const fs::path own = "/tmp/haldimere-" + std::to_string(::getuid());
    ::mkdir(own.c_str(), 0700);
    // Someone else's folder, a link or a folder others can write is never used.
    if (isPrivateFolder(own) && fits(own)) return own;
    return std::nullopt;
}

} // namespace haldimere
