// What the desktop program asks of the operating system for its state: where its support folder
// is, how much memory the computer has, and the stand-ins for folder bookmarks and scoped access
// (a bookmark is the folder's absolute path; access is only a readability check here).
#pragma once

#include <QString>

#include <filesystem>
#include <optional>

namespace haldimere::desktop::DesktopPlatform {

// $XDG_DATA_HOME/Haldimere, or ~/.local/share/Haldimere when XDG_DATA_HOME is unset or not
// absolute. Not created here.
std::filesystem::path supportFolder();

// Physical memory in whole GiB, rounded down.
int physicalMemoryGB();

// The bookmark of an existing folder: its absolute path. None when the folder does not exist.
std::optional<QString> bookmark(const std::filesystem::path& folder);
// The folder a bookmark names; none when the text is not an absolute path or nothing is there.
std::optional<std::filesystem::path> resolveBookmark(const QString& bookmark);

// Starting scoped access reports whether the path can be read; stopping it does nothing.
bool startAccess(const std::filesystem::path& path);
void stopAccess(const std::filesystem::path& path);

} // namespace haldimere::desktop::DesktopPlatform
