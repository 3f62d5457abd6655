// The shared models folder under the user's data folder, and the complete releases in it.
#include "HaldimereCore/models/SharedModels.h"

#include "HaldimereCore/text/UnicodeText.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

namespace haldimere::SharedModels {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

} // namespace

std::optional<fs::path> root() {
    // An XDG_DATA_HOME that is not absolute is to be ignored.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        return fs::path(data) / "haldimere-group" / "Models";
    }
    if (auto home = homeFolder()) return *home / ".local" / "share" / "haldimere-group" / "Models";
    return std::nullopt;
}

std::optional<fs::path> folder(std::string_view id) {
    auto base = root();
    if (!base) return std::nullopt;
    return *base / id;
}

std::vector<std::string> installed() {
    const auto base = root();
    if (!base) return {};
    return installed(*base);
}

std::vector<std::string> installed(const std::filesystem::path& base) {
    // Every failure to list (no folder yet, a listing error midway) gives the empty list.
    try {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(base)) {
            std::string name = item.path().filename().string();
            std::error_code missing;
            if (fs::exists(base / name / ".complete", missing)) names.push_back(std::move(name));
        }
        UnicodeText::sortCanonically(names);
        return names;
    } catch (const fs::filesystem_error&) {
        return {};
    }
}

} // namespace haldimere::SharedModels
