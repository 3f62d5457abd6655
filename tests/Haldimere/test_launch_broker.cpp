// The launch broker: it starts only the downloader with a well-formed install address, refuses
// everything else with its fixed sentence, and never outlives the program that forked it.
#include "Haldimere/app/LaunchBroker.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using haldimere::desktop::LaunchBroker;
using haldimere::desktop::LaunchError;
namespace fs = std::filesystem;

namespace {

// A stand-in for the downloader that writes its argument where the test can read it.
fs::path writeFakeDownloader(const fs::path& folder) {
    fs::path program = folder / "haldimere-models";
    std::ofstream(program)
        << "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" "
           "\"$0.args\"\n";
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

std::string readWhenPresent(const fs::path& file) {
    for (int i = 0; i < 200 && !fs::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gone, or a zombie waiting for whichever process adopted it: either way it no longer runs.
bool processEnded(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string content(std::istreambuf_iterator<char>(stat), {});
        auto close = content.rfind(')');
        if (!stat || content.empty() || close == std::string::npos) return true;
        char state = content.size() > close + 2 ? content[close + 2] : '?';
        if (state == 'Z' || state == 'X') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

TEST(LaunchBroker, RefusesEveryRequestThatIsNotAnInstallAddress) {
    QTemporaryDir folder;
    fs::path program = writeFakeDownloader(folder.path().toStdString());
    auto broker = LaunchBroker::start(program);
    const std::string badRequests[] = {
        "",
        "haldimere-models://get/",
        "haldimere-models://get/.",
        "haldimere-models://get/..",
        "haldimere-models://get/../../etc/passwd",
        "haldimere-models://get/qwen3 0.6b",
        "haldimere-models://get/qwen3;rm -rf ~",
        "haldimere-models://get/qwen3\n--help",
        "haldimere-models://get/a/b",
        "haldimere-models://get/caf\xc3\xa9",
        "haldimere-models://GET/qwen3-0.6b-4bit",
        "HALDIMERE-MODELS://get/qwen3-0.6b-4bit",
        "haldimere-models:/get/qwen3-0.6b-4bit",
        " haldimere-models://get/qwen3-0.6b-4bit",
        "https://example.invalid/qwen3-0.6b-4bit",
        "/usr/bin/xterm",
        "haldimere-models://get/" + std::string(201, 'a'),
        "haldimere-models://get/" + std::string(2000, 'a'),
        std::string("haldimere-models://get/qwen3\0x", 29),
    };
    for (const auto& request : badRequests) {
        SCOPED_TRACE(request);
        try {
            broker->open(request);
            ADD_FAILURE() << "accepted";
        } catch (const LaunchError& error) {
            EXPECT_STREQ(error.what(), LaunchBroker::refusal);
        }
    }
    EXPECT_FALSE(fs::exists(program.string() + ".args"));
    // Refusals leave the broker serving.
    broker->open("haldimere-models://get/qwen3-0.6b-4bit");
    EXPECT_EQ(readWhenPresent(program.string() + ".args"),
              "haldimere-models://get/qwen3-0.6b-4bit");
}

TEST(LaunchBroker, AcceptsIdentifiersOfLettersDigitsDotsUnderscoresAndDashes) {
    for (const char* url : {"haldimere-models://get/a", "haldimere-models://get/Qwen2.5_0.5B-4bit",
                            "haldimere-models://get/...", "haldimere-models://get/-x"}) {
        EXPECT_TRUE(LaunchBroker::isInstallRequest(url)) << url;
    }
    EXPECT_TRUE(LaunchBroker::isInstallRequest("haldimere-models://get/" + std::string(200, 'a')));
}

TEST(LaunchBroker, ReportsAProgramThatCannotBeStarted) {
    QTemporaryDir folder;
    auto broker = LaunchBroker::start(fs::path(folder.path().toStdString()) / "missing");
    try {
        broker->open("haldimere-models://get/qwen3-0.6b-4bit");
        ADD_FAILURE() << "accepted";
    } catch (const LaunchError& error) {
        EXPECT_STREQ(error.what(), "No such file or directory");
    }
}

TEST(LaunchBroker, EndsWithItsOwner) {
    QTemporaryDir folder;
    fs::path program = writeFakeDownloader(folder.path().toStdString());
    pid_t pid;
    {
        auto broker = LaunchBroker::start(program);
        pid = broker->pid();
        EXPECT_EQ(::kill(pid, 0), 0);
    }
    EXPECT_TRUE(processEnded(pid));
}

TEST(LaunchBroker, EndsWhenItsOwnerIsKilled) {
    QTemporaryDir folder;
    fs::path program = writeFakeDownloader(folder.path().toStdString());
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        ::close(report[0]);
        auto broker = LaunchBroker::start(program);
        pid_t pid = broker->pid();
        [[maybe_unused]] auto written = ::write(report[1], &pid, sizeof pid);
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    pid_t broker = -1;
    ASSERT_EQ(::read(report[0], &broker, sizeof broker), static_cast<ssize_t>(sizeof broker));
    ::close(report[0]);
    EXPECT_EQ(::kill(broker, 0), 0);
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    EXPECT_TRUE(processEnded(broker));
}
