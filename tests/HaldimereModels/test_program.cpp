// The built program end to end: started with an install URL against a loopback server it
// installs and checks the release; and the sandbox it applies at start-up refuses writing
// outside the models folder and reading the home folder, while the way back to Haldimere stays
// outside it.
#include "HaldimereModels/app/BackLauncher.h"
#include "HaldimereModels/app/FolderSandbox.h"
#include "HaldimereModels/app/SingleInstance.h"

#include "FakeRelease.h"
#include "LocalHttpServer.h"
#include "WaitFor.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace haldimere::downloader {
namespace {

namespace fs = std::filesystem;
using testing::FakeRelease;
using testing::LocalHttpServer;
using testing::readFile;
using testing::ScopedEnvironment;
using testing::ScratchFolder;
using testing::waitFor;
using testing::writeFile;

// How long a program is given to install or to listen. The waits run the event loop: QProcess
// learns there that its program has ended, so one that died is seen at once instead of waited for
// as if it still ran.
constexpr int programLimitMs = 60'000;

// The built program with a loopback hub and a catalog holding the tests' small release. Its data
// folder's path is longer than a Unix socket's path may be, as a deep home folder makes it.
class ModelsProgram : public ::testing::Test {
  protected:
    ModelsProgram() : runtimeFolder("XDG_RUNTIME_DIR", runtime.path().string()) {
        fs::create_directories(dataHome());
        release.serveOn(server);
        const nlohmann::json catalog = std::vector<ListedModel>{release.model};
        writeFile(scratch.path() / "catalog.json", catalog.dump());
    }
    ~ModelsProgram() override {
        for (auto& process : processes) {
            process->terminate();
            if (!process->waitForFinished(10000)) {
                process->kill();
                process->waitForFinished();
            }
        }
    }

    QProcess& start(const QStringList& arguments,
                    QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel) {
        const fs::path program =
            fs::path(HALDIMERE_BINARY_DIR) / "HaldimereModels/haldimere-models";
        auto process = std::make_unique<QProcess>();
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        // A home of its own, so the program's sandbox is built from it as from a person's.
        environment.insert("HOME", QString::fromStdString((scratch.path() / "home").string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString(dataHome().string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path().string()));
        environment.insert("HALDIMERE_MODELS_TEST_HUB", QString::fromStdString(server.base()));
        environment.insert("HALDIMERE_MODELS_TEST_CATALOG",
                           QString::fromStdString((scratch.path() / "catalog.json").string()));
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(channels);
        process->start(QString::fromStdString(program.string()), arguments);
        EXPECT_TRUE(process->waitForStarted());
        processes.push_back(std::move(process));
        return *processes.back();
    }

    fs::path dataHome() const { return scratch.path() / std::string(120, 'd'); }
    fs::path models() const { return dataHome() / "haldimere-group/Models"; }
    fs::path folder() const { return models() / release.model.id(); }
    QString installUrl() const {
        return QString::fromStdString("haldimere-models://get/" + release.model.id());
    }

    static std::string howItEnded(const QProcess& process) {
        if (process.state() == QProcess::Running) return "still running";
        if (process.exitStatus() == QProcess::CrashExit) return "ended by a signal";
        return "ended with status " + std::to_string(process.exitCode());
    }

    void expectInstalledOnce() {
        ASSERT_TRUE(fs::exists(folder() / ".complete"));
        for (const auto& [name, content] : release.files) {
            EXPECT_EQ(readFile(folder() / name), content) << name;
            EXPECT_EQ(server.requests(release.serverPath(name)), 1) << name;
        }
    }

    ScratchFolder scratch;
    ScratchFolder runtime; // made private (0700) by mkdtemp, as a session's runtime folder is
    ScopedEnvironment runtimeFolder;
    LocalHttpServer server;
    FakeRelease release;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(ModelsProgram, InstallUrlInstallsAndChecksTheRelease) {
    QProcess& downloader = start({installUrl()});
    ASSERT_TRUE(waitFor(
        [&] {
            return fs::exists(folder() / ".complete") || downloader.state() != QProcess::Running;
        },
        programLimitMs));
    // The window stays until the user leaves.
    EXPECT_EQ(downloader.state(), QProcess::Running) << howItEnded(downloader);
    expectInstalledOnce();
}

TEST_F(ModelsProgram, ALaterStartHandsItsRequestToTheRunningDownloader) {
    const auto socket = SingleInstance::socketPath(models());
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->parent_path(), runtime.path());
    QProcess& first = start({});
    ASSERT_TRUE(waitFor([&] { return fs::exists(*socket) || first.state() != QProcess::Running; },
                        programLimitMs));
    QProcess& second = start({installUrl()});
    EXPECT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(waitFor(
        [&] { return fs::exists(folder() / ".complete") || first.state() != QProcess::Running; },
        programLimitMs));
    EXPECT_EQ(first.state(), QProcess::Running) << howItEnded(first);
    expectInstalledOnce();
}

TEST_F(ModelsProgram, AStartThatCannotHandOverEndsWithoutDownloading) {
    // The lock is held (as by a downloader whose socket is gone) and nobody listens.
    fs::create_directories(models());
    const int lock =
        ::open((models() / ".haldimere-models.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    QProcess& second = start({installUrl()}, QProcess::SeparateChannels);
    QByteArray said;
    ASSERT_TRUE(waitFor(
        [&] {
            second.waitForReadyRead(100);
            said += second.readAllStandardError();
            return said.contains("didn't take this request") || second.state() != QProcess::Running;
        },
        programLimitMs));
    EXPECT_TRUE(said.contains("Haldimere Models is already running but didn't take this request"))
        << said.toStdString();
    // Shown in a message box until closed; it never gets as far as an engine.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(server.totalRequests(), 0);
    EXPECT_FALSE(fs::exists(folder()));
    ::close(lock);
}

TEST(SingleInstanceTest, TheSocketLivesInAShortPrivatePlace) {
    ScratchFolder scratch;
    const fs::path models = scratch.path() / std::string(150, 'm') / "Models";
    const fs::path own = "/tmp/haldimere-" + std::to_string(::getuid());
    const fs::path longRuntime = scratch.path() / std::string(100, 'r');
    const fs::path shared = scratch.path() / "shared";
    const fs::path privateOne = scratch.path() / "private";
    for (const auto& [folder, mode] :
         {std::pair{longRuntime, 0700}, std::pair{shared, 0755}, std::pair{privateOne, 0700}}) {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), static_cast<mode_t>(mode));
    }
    fs::create_directory_symlink(privateOne, scratch.path() / "link");
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {privateOne, privateOne},
        {longRuntime, own},             // the path would not fit
        {shared, own},                  // others could enter it
        {scratch.path() / "link", own}, // not a folder of its own
        {"relative", own},
    };
    for (const auto& [runtime, expected] : cases) {
        SCOPED_TRACE(runtime.string());
        ScopedEnvironment variable("XDG_RUNTIME_DIR", runtime.string());
        const auto socket = SingleInstance::socketPath(models);
        ASSERT_TRUE(socket);
        EXPECT_EQ(socket->parent_path(), expected);
        EXPECT_LT(socket->string().size(), 108u);
    }
    // Each models folder has a socket of its own.
    ScopedEnvironment variable("XDG_RUNTIME_DIR", privateOne.string());
    EXPECT_NE(SingleInstance::socketPath(models), SingleInstance::socketPath(scratch.path()));
}

TEST(SingleInstanceTest, NoListeningMeansNoEngine) {
    ScratchFolder scratch;
    ScratchFolder runtime;
    ScopedEnvironment variable("XDG_RUNTIME_DIR", runtime.path().string());
    const fs::path models = scratch.path() / "Models";
    fs::create_directories(models);
    // Something that is not a socket and cannot be cleared holds the socket's name.
    const auto socket = SingleInstance::socketPath(models);
    ASSERT_TRUE(socket);
    fs::create_directories(*socket / "in-the-way");
    SingleInstance instance(models, {});
    EXPECT_EQ(instance.role(), SingleInstance::Role::refused);
    EXPECT_TRUE(instance.refusal().starts_with("Haldimere Models couldn't set up the channel"))
        << instance.refusal();

    // Once the name is free the same folder is served again: the refusal kept no lock.
    fs::remove_all(*socket);
    SingleInstance again(models, {});
    EXPECT_EQ(again.role(), SingleInstance::Role::first);
}

// Runs `body` in a child process and returns its exit status (the child's sandbox must not
// reach the test process).
template <typename Body> int inChild(Body body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

bool canCreate(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

TEST(ModelsProgramTest, WriteSandboxRefusesWritingOutsideTheModelsFolder) {
    if (FolderSandbox::landlockVersion() == 0) GTEST_SKIP() << "this kernel has no Landlock";
    ScratchFolder scratch;
    const fs::path models = scratch.path() / "Models";
    const fs::path outside = scratch.path() / "Documents";
    fs::create_directories(models);
    fs::create_directories(outside);
    writeFile(outside / "letter.txt", "Dear client");

    // Each failed expectation sets its own bit of the exit status.
    const int status = inChild([&] {
        if (FolderSandbox::apply(models) != FolderSandbox::Outcome::applied) return 1;
        int failures = 0;
        if (canCreate(outside / "new.txt") || errno != EACCES) failures |= 2;
        if (::unlink((outside / "letter.txt").c_str()) == 0) failures |= 4;
        if (::mkdir((outside / "sub").c_str(), 0755) == 0) failures |= 8;
        if (!canCreate(models / "weights.safetensors.part")) failures |= 16;
        if (::rename((models / "weights.safetensors.part").c_str(),
                     (models / "weights.safetensors").c_str()) != 0)
            failures |= 32;
        if (::open((outside / "letter.txt").c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES)
            failures |= 64;
        return failures;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_FALSE(fs::exists(outside / "sub"));
    EXPECT_TRUE(fs::exists(outside / "letter.txt"));
    EXPECT_TRUE(fs::exists(models / "weights.safetensors"));
}

// Reading is confined too: a person's files stay shut, while what Qt, the TLS library and the
// installer need stays open.
TEST(ModelsProgramTest, ReadSandboxKeepsTheHomeFolderOut) {
    if (FolderSandbox::landlockVersion() == 0) GTEST_SKIP() << "this kernel has no Landlock";
    ScratchFolder scratch;
    const fs::path home = scratch.path() / "home";
    const fs::path models = home / ".local/share/haldimere-group/Models";
    for (const char* folder :
         {"Documents", ".local/share/Haldimere", ".ssh", ".config/gtk-3.0", ".local/share/fonts"})
        fs::create_directories(home / folder);
    fs::create_directories(models / "some-release");
    writeFile(models / "some-release" / "config.json", "{}");
    writeFile(home / "Documents" / "matter.sqlite", "client data");
    writeFile(home / ".local/share/Haldimere" / "library.sqlite", "client data");
    writeFile(home / ".ssh" / "id_ed25519", "key");
    writeFile(home / ".config/gtk-3.0/settings.ini", "[Settings]\n");
    writeFile(home / ".local/share/fonts/font.ttf", "font");
    writeFile(scratch.path() / "Xauthority", "cookie");

    struct Case {
        fs::path path;
        bool readable;
    };
    const std::vector<Case> cases = {
        {home / "Documents" / "matter.sqlite", false},
        {home / ".local/share/Haldimere" / "library.sqlite", false},
        {home / ".ssh" / "id_ed25519", false},
        {home, false}, // not even the names of its files
        {models / "some-release" / "config.json", true},
        {models, true},
        {home / ".config/gtk-3.0/settings.ini", true},
        {home / ".local/share/fonts/font.ttf", true},
        {scratch.path() / "Xauthority", true},
        {"/etc/passwd", true},
        {"/proc/self/status", true},
        {"/dev/urandom", true},
    };
    const int status = inChild([&] {
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        ::setenv("XAUTHORITY", (scratch.path() / "Xauthority").c_str(), 1);
        if (FolderSandbox::apply(models) != FolderSandbox::Outcome::applied) return 100;
        int index = 0;
        for (const Case& c : cases) {
            ++index;
            const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            if ((fd >= 0) != c.readable || (fd < 0 && errno != EACCES)) return index;
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "the case that failed, counted from 1 (100: not applied)";
}

TEST(ModelsProgramTest, TheWayBackStartsHaldimereOutsideTheSandbox) {
    if (FolderSandbox::landlockVersion() == 0) GTEST_SKIP() << "this kernel has no Landlock";
    ScratchFolder scratch;
    const fs::path models = scratch.path() / "Models";
    fs::create_directories(models);
    // Stands in for the desktop program: it writes outside the models folder.
    const fs::path started = scratch.path() / "started";
    const fs::path script = scratch.path() / "haldimere";
    writeFile(script, "#!/bin/sh\necho yes > '" + started.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);

    const int status = inChild([&] {
        BackLauncher back = BackLauncher::prepare(script);
        if (FolderSandbox::apply(models) != FolderSandbox::Outcome::applied) return 1;
        if (canCreate(scratch.path() / "blocked")) return 2;
        return back.launch() ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readFile(started), "yes\n");
    EXPECT_FALSE(fs::exists(scratch.path() / "blocked"));
}

} // namespace
} // namespace haldimere::downloader
