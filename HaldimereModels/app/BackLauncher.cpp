// The helper reads one byte: 'H' starts the desktop program in a session of its own; the end of
// the pipe (the downloader has gone) ends the helper.
#include "HaldimereModels/app/BackLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace haldimere::downloader {

BackLauncher BackLauncher::prepare(const std::filesystem::path& program) {
    BackLauncher launcher;
    int ends[2];
    // Close-on-exec keeps both pipe ends out of the desktop program; if the pipe or fork fails,
    // the launcher has no helper and launch() returns false.
    if (::pipe2(ends, O_CLOEXEC) != 0) return launcher;
    const std::string path = program.string();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return launcher;
    }
    // The child drops its copy of the write end, so its read sees end of file once the parent's
    // end is closed, by exit or by this launcher's destruction.
    if (child == 0) {
        ::close(ends[1]);
        char request = 0;
        ssize_t got;
        do {
            got = ::read(ends[0], &request, 1);
        } while (got < 0 && errno == EINTR);
        // End of file, an error or any byte other than 'H' ends the helper without starting
        // anything.
        if (got != 1 || request != 'H') ::_exit(0);
        ::setsid();
        ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ends[0]);
    launcher.requests_ = ends[1];
    return launcher;
}

BackLauncher::~BackLauncher() {
    if (requests_ >= 0) ::close(requests_);
}

BackLauncher::BackLauncher(BackLauncher&& other) noexcept
    : requests_(std::exchange(other.requests_, -1)) {}

BackLauncher& BackLauncher::operator=(BackLauncher&& other) noexcept {
    if (this != &other) {
        if (requests_ >= 0) ::close(requests_);
        requests_ = std::exchange(other.requests_, -1);
    }
    return *this;
}

bool BackLauncher::launch() {
    if (requests_ < 0) return false;
    const char request = 'H';
    ssize_t sent;
    do {
        sent = ::write(requests_, &request, 1);
    } while (sent < 0 && errno == EINTR);
    // True only when the byte was written; whether the program then starts is not reported.
    return sent == 1;
}

} // namespace haldimere::downloader
