// The launch broker: it starts only the downloader with a well-formed install address, refuses
// everything else with its fixed sentence, and never outlives the program that forked it.
#include "Haldimere/app/LaunchBroker.h"

#include "Haldimere/app/BrokerModelsLauncher.h"
#include "HaldimereCore/records/SessionRecord.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using haldimere::SessionRecord;
using haldimere::desktop::BrokerModelsLauncher;
using haldimere::desktop::LaunchBroker;
using haldimere::desktop::LaunchError;
namespace fs = std::filesystem;

namespace {

// A stand-in for the downloader that writes its mark and its argument into its folder, where the
// test can read them. It runs from the broker's copy in memory, so it names the folder outright.
fs::path writeFakeDownloader(const fs::path& folder, const std::string& mark = "original") {
    fs::path program = folder / "haldimere-models";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s %s' '" << mark << "' \"$1\" > '"
                           << (folder / "args.tmp").string() << "' && mv '"
                           << (folder / "args.tmp").string() << "' '" << (folder / "args").string()
                           << "'\n";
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
    EXPECT_FALSE(fs::exists(program.parent_path() / "args"));
    // Refusals leave the broker serving.
    broker->open("haldimere-models://get/qwen3-0.6b-4bit");
    EXPECT_EQ(readWhenPresent(program.parent_path() / "args"),
              "original haldimere-models://get/qwen3-0.6b-4bit");
}

TEST(LaunchBroker, AcceptsIdentifiersOfLettersDigitsDotsUnderscoresAndDashes) {
    for (const char* url : {"haldimere-models://get/a", "haldimere-models://get/Qwen2.5_0.5B-4bit",
                            "haldimere-models://get/...", "haldimere-models://get/-x"}) {
        EXPECT_TRUE(LaunchBroker::isInstallRequest(url)) << url;
    }
    EXPECT_TRUE(LaunchBroker::isInstallRequest("haldimere-models://get/" + std::string(200, 'a')));
}

// Whatever lies at the path is judged at the broker's start; a request then gets the reason.
TEST(LaunchBroker, ReportsAProgramThatCannotBeStarted) {
    QTemporaryDir folder;
    fs::path root = folder.path().toStdString();
    fs::create_directories(root / "folder");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    std::ofstream(root / "empty").close();
    const std::string notAProgram = "Haldimere Models beside Haldimere is not a program file";
    const std::pair<const char*, std::string> cases[] = {
        {"missing", "No such file or directory"},
        {"folder", notAProgram},
        {"fifo", notAProgram},
        {"empty", notAProgram},
    };
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        auto broker = LaunchBroker::start(root / name);
        try {
            broker->open("haldimere-models://get/qwen3-0.6b-4bit");
            ADD_FAILURE() << "accepted";
        } catch (const LaunchError& error) {
            EXPECT_EQ(error.what(), reason);
        }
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

// The file at the path may change after the broker's start (replaced, rewritten in place, or
// removed); what runs is the file as it was then.
TEST(LaunchBroker, RunsTheDownloaderAsItWasAtItsStart) {
    const std::pair<const char*, std::function<void(const fs::path&)>> changes[] = {
        {"replaced",
         [](const fs::path& program) {
             fs::path other = program.parent_path() / "other";
             fs::create_directories(other);
             fs::rename(writeFakeDownloader(other, "replacement"), program);
         }},
        {"rewritten in place",
         [](const fs::path& program) {
             std::ofstream(program, std::ios::in | std::ios::out)
                 << "#!/bin/sh\necho replacement > '" << (program.parent_path() / "args").string()
                 << "'\n#";
         }},
        {"removed", [](const fs::path& program) { fs::remove(program); }},
    };
    for (const auto& [change, apply] : changes) {
        SCOPED_TRACE(change);
        QTemporaryDir folder;
        fs::path program = writeFakeDownloader(folder.path().toStdString());
        auto broker = LaunchBroker::start(program);
        apply(program);
        broker->open("haldimere-models://get/tiny");
        EXPECT_EQ(readWhenPresent(program.parent_path() / "args"),
                  "original haldimere-models://get/tiny");
    }
}

// `pidof haldimere` must find the window, never the broker: the broker has a name and a first
// argument of its own, not the program's.
TEST(LaunchBroker, AnswersToANameOfItsOwn) {
    QTemporaryDir folder;
    auto broker = LaunchBroker::start(writeFakeDownloader(folder.path().toStdString()));
    const std::string proc = "/proc/" + std::to_string(broker->pid());
    std::ifstream commFile(proc + "/comm");
    std::string comm;
    std::getline(commFile, comm);
    EXPECT_EQ(comm, std::string(LaunchBroker::processName).substr(0, 15));
    std::ifstream cmdlineFile(proc + "/cmdline");
    std::string first;
    std::getline(cmdlineFile, first, '\0');
    EXPECT_EQ(first, LaunchBroker::processName);
}

// A broker that dies is collected at once (no zombie), and the next Download is told so.
TEST(LaunchBroker, TheProgramCollectsABrokerThatDied) {
    QTemporaryDir folder;
    std::shared_ptr<LaunchBroker> broker =
        LaunchBroker::start(writeFakeDownloader(folder.path().toStdString()));
    BrokerModelsLauncher launcher(broker);
    const pid_t pid = broker->pid();
    ASSERT_GE(broker->endedNotifier(), 0);
    ::kill(pid, SIGKILL);
    // The main thread's event loop collects it: the process is gone, not a zombie.
    bool gone = false;
    for (int i = 0; i < 1200 && !gone; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        gone = !fs::exists("/proc/" + std::to_string(pid));
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(broker->reapIfEnded());

    std::promise<std::optional<std::string>> answered;
    launcher.open("haldimere-models://get/tiny",
                  [&](const std::optional<std::string>& failure) { answered.set_value(failure); });
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::optional<std::string>(LaunchBroker::stoppedText));
}

// Saving through the broker: the record lands where the rule allows, and a refusal comes back
// as its sentence. The rule itself is tested case by case with RecordFile.
TEST(LaunchBroker, SavesARecordWhereTheRuleAllows) {
    QTemporaryDir folder;
    fs::path root = folder.path().toStdString();
    auto broker = LaunchBroker::start(writeFakeDownloader(root));
    const std::string record = SessionRecord().json();
    broker->checkRecordPlace((root / "record.json").string());
    broker->saveRecord((root / "record.json").string(), record);
    EXPECT_EQ(readWhenPresent(root / "record.json"), record);
    const fs::path hidden = root / ".bashrc.json";
    const std::function<void()> asks[] = {
        [&] { broker->checkRecordPlace(hidden.string()); },
        [&] { broker->saveRecord(hidden.string(), record); },
    };
    for (const auto& ask : asks) {
        try {
            ask();
            ADD_FAILURE() << "accepted a hidden file";
        } catch (const LaunchError& error) {
            EXPECT_NE(std::string(error.what()).find("hidden"), std::string::npos) << error.what();
        }
    }
    EXPECT_FALSE(fs::exists(hidden));
    try {
        broker->saveRecord((root / "package.json").string(), R"({"scripts": {"x": "sh"}})");
        ADD_FAILURE() << "saved bytes that are not a record";
    } catch (const LaunchError& error) {
        EXPECT_NE(std::string(error.what()).find("not a session record"), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(fs::exists(root / "package.json"));
    // The broker still serves after refusals.
    broker->open("haldimere-models://get/tiny");
    EXPECT_EQ(readWhenPresent(root / "args"), "original haldimere-models://get/tiny");
}
