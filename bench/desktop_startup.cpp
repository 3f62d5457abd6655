// Start-up bench: the time from exec of the built desktop program to its first painted window,
// on a virtual X display (Xvfb), with a library of 50 matters. Prints the figures of several
// launches; the goal is under 0.5 s.
#include "HaldimereCore/store/MatterLibrary.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

long long monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

pid_t spawn(const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& entry : environment)
            putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

} // namespace

int main() {
    const fs::path program = fs::path(HALDIMERE_BINARY_DIR) / "Haldimere" / "haldimere";
    if (!fs::exists(program)) {
        std::printf("desktop_startup: %s is not built\n", program.c_str());
        return 1;
    }
    // The folder name carries this process's id, so two benches running at once do not share a
    // library or launch folders.
    fs::path root = fs::temp_directory_path() / ("haldimere-startup-" + std::to_string(getpid()));
    fs::path data = root / "data";
    {
        // The block ends the library's lifetime before any launch, so each launch sees the 50
        // matters the library created.
        auto library = haldimere::MatterLibrary::openAt(data / "Haldimere");
        for (int i = 0; i < 50; ++i)
            library.create("Matter " + std::to_string(i + 1));
    }

    // One display for every launch; the first free number from 90 up.
    int display = 90;
    // Each running X server has a socket /tmp/.X11-unix/X<n>, so the loop skips numbers in use;
    // with :90 and :91 taken, the bench uses :92.
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(display)))
        ++display;
    std::string name = ":" + std::to_string(display);
    pid_t server = spawn({"Xvfb", name, "-screen", "0", "1400x900x24", "-nolisten", "tcp"}, {});
    // Waits up to 200 × 25 ms = 5 s for Xvfb's socket to appear; on a timeout the launches go
    // ahead and any launch that does not paint drops out at the check below.
    for (int i = 0; i < 200 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));

    const int launches = 7;
    std::vector<double> seconds;
    for (int run = 0; run < launches; ++run) {
        // The sandboxed program writes only its own folders and its temporary folder.
        fs::path mark = root / "tmp" / ("painted-" + std::to_string(run));
        fs::create_directories(mark.parent_path());
        // The clock is read before the fork, so each figure includes fork and exec as well as the
        // program's own start-up.
        long long started = monotonicNanoseconds();
        pid_t pid = spawn({program.string()}, {"DISPLAY=" + name, "HOME=" + root.string(),
                                               "XDG_DATA_HOME=" + data.string(),
                                               "XDG_CONFIG_HOME=" + (root / "config").string(),
                                               "TMPDIR=" + (root / "tmp").string(),
                                               "HALDIMERE_TEST_FIRST_PAINT=" + mark.string()});
        // Polls every 5 ms, at most 600 times, so a launch gets about 3 s to write its mark.
        for (int i = 0; i < 600 && !fs::exists(mark); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The mark can exist before its number is written; the pause gives the write time to
        // finish, and a file still without a number leaves painted at 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        long long painted = 0;
        std::ifstream(mark) >> painted;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        // Launches that wrote no positive number are left out, so fewer than 7 figures can print;
        // the difference with started assumes both numbers count from the same monotonic origin.
        if (painted > 0) seconds.push_back((painted - started) / 1e9);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    // Removes the library, settings and every mark in one go, after both the program and the
    // server have exited.
    fs::remove_all(root);

    if (seconds.empty()) {
        std::printf("desktop_startup: the window never painted\n");
        return 1;
    }
    std::printf("startup, exec to first painted window, 50 matters, Xvfb:");
    for (double s : seconds)
        std::printf(" %.3f", s);
    // After sorting, index size()/2 is the median for an odd count: with all 7 figures it is the
    // fourth; with an even count it is the upper of the two middle figures.
    std::sort(seconds.begin(), seconds.end());
    std::printf(" s\n  median %.3f s, best %.3f s, worst %.3f s "
                "(goal < 0.5 s)\n",
                seconds[seconds.size() / 2], seconds.front(), seconds.back());
    return 0;
}
