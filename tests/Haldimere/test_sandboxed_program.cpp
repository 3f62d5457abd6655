// The built program end to end under Xvfb, driven through its own windows as a person would:
// create a matter, add a PDF, a .docx, an .rtf and a .md, choose the small test model's folder,
// ask a question and see the turn end, export the record, run the privacy view's connection
// test against loopback targets, and close the window. The record must verify, the running
// program must show its sandbox, the test must report both targets blocked, and the launch
// broker must be gone once the program has ended.
#include "AppModelTesting.h"

#include "HaldimereCore/models/SharedModels.h"
#include "HaldimereCore/records/CodeIdentity.h"
#include "HaldimereCore/records/SessionRecord.h"

#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace haldimere;
using namespace haldimere::desktop::testing;
namespace fs = std::filesystem;

namespace {

const fs::path program = fs::path(HALDIMERE_BINARY_DIR) / "Haldimere" / "haldimere";
const fs::path data = fs::path(HALDIMERE_TEST_DATA_DIR);

std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A listening socket on 127.0.0.1 with a port of the system's choosing; the unsandboxed test
// process owns it, so a connection would succeed if the program were not sandboxed.
struct LoopbackListener {
    int fd = -1;
    int port = 0;
    LoopbackListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~LoopbackListener() { ::close(fd); }
};

bool processEnded(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        if (stat.empty() || close == std::string::npos || stat.size() < close + 3) return true;
        if (stat[close + 2] == 'Z' || stat[close + 2] == 'X') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The environment of the program under test: a scratch home, no forced platform, and (for the
// sanitizer build) the system D-Bus library's own allocation left out of leak reports; Qt's
// X11 platform loads it, and it keeps a buffer for the life of the process.
QProcessEnvironment programEnvironment(const fs::path& root, const fs::path& home) {
    writeFile(root / "leaks.supp", "leak:libdbus-1.so\n");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((home / ".local/share").string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
    environment.remove("QT_QPA_PLATFORM");
    environment.insert("LSAN_OPTIONS",
                       QString::fromStdString("suppressions=" + (root / "leaks.supp").string()));
    return environment;
}

// Screenshots of the real window go to HALDIMERE_SCREENSHOT_DIR when it is set (docs/screenshots
// holds the committed ones), else under the build folder, so a test run leaves the sources alone.
fs::path screenshotFolder() {
    QString named = qEnvironmentVariable("HALDIMERE_SCREENSHOT_DIR");
    fs::path folder = named.isEmpty() ? fs::path(HALDIMERE_BINARY_DIR) / "screenshots"
                                      : fs::path(named.toStdString());
    fs::create_directories(folder);
    return folder;
}

} // namespace

TEST(SandboxedProgram, APersonsSessionUnderXvfb) {
    if (QStandardPaths::findExecutable("xvfb-run").isEmpty())
        GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(fs::exists(program)) << program;

    TempFolder scratch;
    fs::path root = scratch.path();
    fs::path home = root / "home";
    fs::create_directories(home);
    fs::path documents = root / "documents";
    fs::create_directories(documents);
    writeFile(documents / "lease.pdf",
              pdfWithText("The monthly rent for the Maple Dental premises is 2400 dollars."));
    fs::copy_file(data / "end-to-end" / "tenancy.docx", documents / "tenancy.docx");
    fs::copy_file(data / "ingest" / "memo.rtf", documents / "memo.rtf");
    fs::copy_file(data / "end-to-end" / "handover.md", documents / "handover.md");
    fs::path record = root / "record.json";
    fs::path attempts = root / "attempts.txt";
    fs::path turn = root / "turn.txt";
    fs::path screenshot = screenshotFolder() / "real-window.png";
    fs::path pidFile = root / "pid";

    std::ofstream(root / "script.txt")
        << "wait main\n"
        << "click emptyNewMatter\n"
        << "type newMatterName Maple Dental lease\n"
        << "click createMatter\n"
        << "click addButton\n"
        << "choose " << (documents / "lease.pdf").string() << ' '
        << (documents / "tenancy.docx").string() << ' ' << (documents / "memo.rtf").string() << ' '
        << (documents / "handover.md").string() << "\n"
        << "wait-documents 4\n"
        << "click modelChip\n"
        << "click useModelFolder\n"
        << "choose " << (data / "models" / "stories260K").string() << "\n"
        << "wait modelChip state 2\n"
        << "click doneButton\n"
        << "type questionField What is the monthly rent?\n"
        << "click sendButton\n"
        << "wait-answer\n"
        << "save-turn " << turn.string() << "\n"
        << "trigger exportCommand\n"
        << "wait exportDialog\n"
        << "choose " << record.string() << "\n"
        << "sleep 500\n"
        << "screenshot " << screenshot.string() << "\n"
        << "click privacyButton\n"
        << "click tryToConnect\n"
        << "wait attemptText\n"
        << "save-text attemptText " << attempts.string() << "\n"
        << "screenshot " << (screenshotFolder() / "real-privacy.png").string() << "\n"
        << "click doneButton\n"
        << "close\n";

    LoopbackListener first, second;
    QProcess process;
    QProcessEnvironment environment = programEnvironment(root, home);
    environment.insert("HALDIMERE_TEST_SCRIPT",
                       QString::fromStdString((root / "script.txt").string()));
    environment.insert("HALDIMERE_TEST_PROBE_TARGETS",
                       QString("127.0.0.1:%1,127.0.0.1:%2").arg(first.port).arg(second.port));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The shell records its own pid and becomes the program, so the pid is the program's.
    process.start("xvfb-run",
                  {"-a", "-s", "-screen 0 1400x900x24", "sh", "-c", "echo $$ > \"$0\"; exec \"$1\"",
                   QString::fromStdString(pidFile.string()),
                   QString::fromStdString(program.string())});
    ASSERT_TRUE(process.waitForStarted());

    pid_t pid = 0;
    for (int i = 0; i < 400 && pid == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pid = std::atoi(readAll(pidFile).c_str());
    }
    ASSERT_GT(pid, 0);
    // The sandbox is in force before any window opens; the broker is the program's child.
    std::string status;
    pid_t broker = 0;
    for (int i = 0; i < 400; ++i) {
        status = readAll("/proc/" + std::to_string(pid) + "/status");
        std::string children =
            readAll("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        broker = std::atoi(children.c_str());
        if (status.find("Seccomp:\t2") != std::string::npos && broker > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
    EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
    ASSERT_GT(broker, 0);

    ASSERT_TRUE(process.waitForFinished(600'000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_TRUE(processEnded(broker));

    EXPECT_EQ(readAll(turn).substr(0, 6), "answer") << readAll(turn);
    std::string attemptText = readAll(attempts);
    for (int port : {first.port, second.port}) {
        EXPECT_NE(attemptText.find("Linux blocked this app from connecting to 127.0.0.1:" +
                                   std::to_string(port)),
                  std::string::npos)
            << attemptText;
    }
    ASSERT_TRUE(fs::exists(record));
    SessionRecord exported = SessionRecord::fromJSON(readAll(record));
    EXPECT_TRUE(exported.verifySignature());
    EXPECT_EQ(exported.matter.documents.size(), 4u);
    EXPECT_TRUE(exported.app.sandboxed);
    EXPECT_FALSE(exported.app.networkEntitlement);
    EXPECT_TRUE(fs::exists(screenshot));
}

// Download from the model sheet: the sandboxed program asks its broker to start the built
// downloader, which installs a small made-up release from a plain HTTP server on 127.0.0.1; the
// sheet's 2-second refresh then finds it installed and offers it.
TEST(SandboxedProgram, DownloadThroughTheBrokerIsPickedUpByTheRefresh) {
    if (QStandardPaths::findExecutable("xvfb-run").isEmpty() ||
        QStandardPaths::findExecutable("python3").isEmpty())
        GTEST_SKIP() << "xvfb-run or python3 is not installed (scripts/install-deps installs both)";
    const fs::path downloader =
        fs::path(HALDIMERE_BINARY_DIR) / "HaldimereModels" / "haldimere-models";
    ASSERT_TRUE(fs::exists(downloader)) << downloader;

    TempFolder scratch;
    fs::path root = scratch.path();
    fs::path home = root / "home";
    fs::create_directories(home);

    // The release: its files in a staging folder, fingerprinted as the programs will.
    const std::string repo = "test/tiny", revision = std::string(40, 'a');
    const std::vector<std::pair<std::string, std::string>> files = {
        {"config.json", R"({"model_type": "llama"})"},
        {"tokenizer.json", "{}"},
        {"model.safetensors", std::string(200'000, 'w')},
    };
    fs::path staging = root / "staging";
    fs::path served = root / "served" / repo / "resolve" / revision;
    ListedModel release("Tiny Release", "MIT", "", 0);
    release._id = "tiny-release";
    release.tier = 8;
    release.repo = repo;
    release.revision = revision;
    release.files.emplace();
    for (const auto& [name, content] : files) {
        writeFile(staging / name, content);
        writeFile(served / name, content);
        release.files->push_back({name,
                                  ModelCatalog::fileSHA256(staging / name, [](std::int64_t) {}),
                                  static_cast<std::int64_t>(content.size())});
        release.bytes += static_cast<std::int64_t>(content.size());
    }
    release.folderSha256 = ModelCatalog::check(staging, {}, [](double) {}).folderSha256;
    nlohmann::json catalog = std::vector<ListedModel>{release};
    writeFile(root / "catalog.json", catalog.dump());

    // A plain HTTP server on the loopback address, on a port of its own choosing.
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start("python3", {"-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                             QString::fromStdString((root / "served").string()), "0"});
    ASSERT_TRUE(server.waitForStarted());
    QString banner;
    for (int i = 0; i < 100 && !banner.contains(" port "); ++i) {
        server.waitForReadyRead(100);
        banner += QString::fromUtf8(server.readAll());
    }
    int port = banner.section(" port ", 1).section(' ', 0, 0).toInt();
    ASSERT_GT(port, 0) << banner.toStdString();

    fs::path shot = screenshotFolder() / "real-model-sheet.png";
    std::ofstream(root / "script.txt") << "wait main\n"
                                       << "click modelChip\n"
                                       << "click download:tiny-release\n"
                                       << "wait use:tiny-release\n"
                                       << "screenshot " << shot.string() << "\n"
                                       << "click doneButton\n"
                                       << "close\n";

    QProcess process;
    QProcessEnvironment environment = programEnvironment(root, home);
    environment.insert("HALDIMERE_TEST_SCRIPT",
                       QString::fromStdString((root / "script.txt").string()));
    environment.insert("HALDIMERE_MODELS_TEST_HUB", QString("http://127.0.0.1:%1/").arg(port));
    environment.insert("HALDIMERE_MODELS_TEST_CATALOG",
                       QString::fromStdString((root / "catalog.json").string()));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start("xvfb-run",
                  {"-a", "-s", "-screen 0 1400x900x24", QString::fromStdString(program.string())});
    ASSERT_TRUE(process.waitForFinished(600'000));
    EXPECT_EQ(process.exitCode(), 0);

    // The downloader was started detached; it is asked to end with the test.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string cmdline = readAll(entry.path() / "cmdline");
        if (cmdline.find("haldimere-models://get/tiny-release") != std::string::npos)
            ::kill(std::atoi(entry.path().filename().c_str()), SIGTERM);
    }
    server.kill();
    server.waitForFinished();

    fs::path installed = home / ".local/share" / "haldimere-group" / "Models" / "tiny-release";
    EXPECT_TRUE(fs::exists(installed / ".complete"));
    EXPECT_EQ(readAll(installed / "model.safetensors").size(), 200'000u);
}

namespace {

// The processes `pidof` finds under `name`.
std::set<pid_t> pidsNamed(const std::string& name) {
    QProcess pidof;
    pidof.start("pidof", {QString::fromStdString(name)});
    pidof.waitForFinished(60'000);
    std::set<pid_t> pids;
    for (const QByteArray& word : pidof.readAllStandardOutput().simplified().split(' '))
        if (word.toInt() > 0) pids.insert(word.toInt());
    return pids;
}

// One running program with a library of its own that shows the privacy view, saves the verify
// command's text as shown, and waits for the test's go-ahead before it closes.
struct ShowingProgram {
    fs::path root;
    fs::path command;
    fs::path go;
    fs::path pidFile;
    QProcess process;

    explicit ShowingProgram(const fs::path& folder)
        : root(folder), command(folder / "command.txt"), go(folder / "go"),
          pidFile(folder / "pid") {
        fs::create_directories(root / "home");
        std::ofstream(root / "script.txt") << "wait main\n"
                                           << "click privacyButton\n"
                                           << "wait verifyCommand\n"
                                           << "save-text verifyCommand " << command.string() << "\n"
                                           << "wait-file " << go.string() << "\n"
                                           << "click doneButton\n"
                                           << "close\n";
        QProcessEnvironment environment = programEnvironment(root, root / "home");
        environment.insert("HALDIMERE_TEST_SCRIPT",
                           QString::fromStdString((root / "script.txt").string()));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start("xvfb-run",
                      {"-a", "-s", "-screen 0 1400x900x24", "sh", "-c",
                       "echo $$ > \"$0\"; exec \"$1\"", QString::fromStdString(pidFile.string()),
                       QString::fromStdString(program.string())});
    }

    // The command as the privacy view shows it, once the view is up.
    std::string shownCommand() {
        for (int i = 0; i < 2400 && (!fs::exists(command) || readAll(command).empty()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The privacy view is a window of its own and a child of the main one, so the label
        // may be saved twice: one line is the text.
        std::string text = readAll(command);
        return text.substr(0, text.find('\n'));
    }
    pid_t window() { return std::atoi(readAll(pidFile).c_str()); }
    pid_t broker() {
        std::string children = readAll("/proc/" + std::to_string(window()) + "/task/" +
                                       std::to_string(window()) + "/children");
        return std::atoi(children.c_str());
    }
    bool finish() {
        writeFile(go, "");
        return process.waitForFinished(600'000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }
};

} // namespace

// The check the privacy view gives a person, pasted into a shell exactly as shown while the
// program runs, reports the window's own process as sandboxed, with one program running and
// with two (each with its own library): the launch brokers do not answer to the name.
TEST(SandboxedProgram, TheVerifyCommandShowsTheWindowSandboxed) {
    if (QStandardPaths::findExecutable("xvfb-run").isEmpty())
        GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(fs::exists(program)) << program;
    TempFolder scratch;
    std::vector<std::unique_ptr<ShowingProgram>> running;
    for (int count = 1; count <= 2; ++count) {
        SCOPED_TRACE(std::to_string(count) + " running");
        running.push_back(
            std::make_unique<ShowingProgram>(scratch.path() / ("p" + std::to_string(count))));
        ShowingProgram& latest = *running.back();
        ASSERT_TRUE(latest.process.waitForStarted());
        const std::string command = latest.shownCommand();
        ASSERT_FALSE(command.empty());
        EXPECT_EQ(command, CodeIdentity::verifyCommand);

        std::set<pid_t> windows, brokers;
        for (auto& shown : running) {
            windows.insert(shown->window());
            brokers.insert(shown->broker());
        }
        ASSERT_EQ(brokers.count(0), 0u);
        const std::set<pid_t> named = pidsNamed("haldimere");
        for (pid_t window : windows)
            EXPECT_EQ(named.count(window), 1u) << window;
        for (pid_t broker : brokers)
            EXPECT_EQ(named.count(broker), 0u) << broker;

        QProcess shell;
        shell.start("sh", {"-c", QString::fromStdString(command)});
        ASSERT_TRUE(shell.waitForFinished(60'000));
        const std::string printed = shell.readAllStandardOutput().toStdString();
        // Another build of the program running on a shared machine may have a broker that
        // answers to the name; the command's choice among those is not this build's to explain.
        std::vector<pid_t> unsandboxed;
        for (pid_t pid : named)
            if (readAll("/proc/" + std::to_string(pid) + "/status").find("Seccomp:\t2") ==
                    std::string::npos &&
                windows.count(pid) == 0)
                unsandboxed.push_back(pid);
        if (!unsandboxed.empty()) {
            std::printf("another build's process named haldimere runs outside a sandbox here; "
                        "the printed lines are not checked:\n%s",
                        printed.c_str());
            continue;
        }
        EXPECT_NE(printed.find("NoNewPrivs:\t1\n"), std::string::npos) << printed;
        EXPECT_NE(printed.find("Seccomp:\t2\n"), std::string::npos) << printed;
    }
    for (auto& shown : running)
        EXPECT_TRUE(shown->finish());
}
