// The way back to the desktop program. The downloader's sandbox binds every process it starts,
// so the desktop program cannot be started from inside it: a small helper is forked before the
// sandbox is applied, waits on a pipe, and starts the desktop program when asked. It ends by
// itself when the downloader ends.
#pragma once

#include <filesystem>

namespace haldimere::downloader {

class BackLauncher {
  public:
    // Forks the helper for `program`. Call while the process has one thread.
    static BackLauncher prepare(const std::filesystem::path& program);

    BackLauncher() = default;
    ~BackLauncher();
    BackLauncher(BackLauncher&& other) noexcept;
    BackLauncher& operator=(BackLauncher&& other) noexcept;
    BackLauncher(const BackLauncher&) = delete;
    BackLauncher& operator=(const BackLauncher&) = delete;

    // Asks the helper to start the desktop program; false when there is no helper.
    bool launch();

  private:
    int requests_ = -1; // the pipe's write end
};

} // namespace haldimere::downloader
