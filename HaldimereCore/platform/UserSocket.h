// Unix sockets that only this user's programs reach: where such a socket goes, its address, and
// who is at the other end. Both programs' one-copy guards use them.
#pragma once

#include <sys/un.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace haldimere {

class UserSocket {
  public:
    // Fills `address` for the socket file at `path`; false when the path is too long for one.
    static bool address(const std::filesystem::path& path, sockaddr_un& address);
    // A folder of this user's, not a link, that nobody else may enter or change.
    static bool isPrivateFolder(const std::filesystem::path& folder);
    // True when the program at the other end of `connection` runs as this user.
    static bool peerIsThisUser(int connection);
    // The folder for a socket named `name`: the runtime folder ($XDG_RUNTIME_DIR) when it is
    // private and the path fits, else /tmp/haldimere-<uid> (made when missing) on the same terms;
    // none when neither will do.
    static std::optional<std::filesystem::path> folderFor(std::string_view name);
};

} // namespace haldimere
