// The built program end to end under Xvfb and a window manager, driven through its own windows
// as a person would: create a matter, add a PDF, a .docx, an .rtf and a .md, choose the small
// test model's folder, ask a question and see the turn end, type a follow-up at once, export the
// record, run the privacy view's connection test against loopback targets, close the sheet with
// Escape and type on, and close the window. The record must verify, the running
// program must show its sandbox, the test must report both targets blocked, and the launch
// broker must be gone once the program has ended.
#include "AppModelTesting.h"

#include "HaldimereCore/models/SharedModels.h"
#include "HaldimereCore/records/CodeIdentity.h"
#include "HaldimereCore/records/SessionRecord.h"

#include <QProcess>
#include <QRect>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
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

// Whether the process at `proc` (a /proc entry) is a downloader started with `catalog` as its
// test catalog. The catalog lies in the test's own scratch folder, so no other test's process
// has it in its environment.
bool startedWithCatalog(const fs::path& proc, const fs::path& catalog) {
    if (readAll(proc / "cmdline").find("haldimere-models") == std::string::npos) return false;
    const std::string environment = readAll(proc / "environ");
    const std::string wanted = "HALDIMERE_MODELS_TEST_CATALOG=" + catalog.string();
    for (std::size_t start = 0; start < environment.size();) {
        const std::size_t end = std::min(environment.find('\0', start), environment.size());
        if (environment.compare(start, end - start, wanted) == 0) return true;
        start = end + 1;
    }
    return false;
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
    // The temporary folder stays writable in the sandbox; here it lies beside the home folder,
    // not around it, as on a person's computer.
    fs::create_directories(root / "tmp");
    environment.insert("TMPDIR", QString::fromStdString((root / "tmp").string()));
    environment.remove("QT_QPA_PLATFORM");
    environment.insert("LSAN_OPTIONS",
                       QString::fromStdString("suppressions=" + (root / "leaks.supp").string()));
    return environment;
}

// Screenshots of the real window go to HALDIMERE_SCREENSHOT_DIR when it is set (docs/screenshots
// holds the committed ones), else under the build folder, so a test run leaves the sources alone.
// The sandboxed program can write neither; it saves them in its temporary folder, and the test
// copies them.
fs::path screenshotFolder() {
    QString named = qEnvironmentVariable("HALDIMERE_SCREENSHOT_DIR");
    fs::path folder = named.isEmpty() ? fs::path(HALDIMERE_BINARY_DIR) / "screenshots"
                                      : fs::path(named.toStdString());
    fs::create_directories(folder);
    return folder;
}

// Starts the program on a fresh Xvfb screen of `screen` ("1366x768") under a small window manager,
// as on a desktop: window frames, placement and activation are the window manager's. The
// program starts once the window manager has taken the screen; its pid goes to `pidFile`, and
// the process ends with the program's exit status.
void startOnADesktop(QProcess& process, const QString& screen, const fs::path& pidFile) {
    const QString session =
        "openbox --sm-disable >/dev/null 2>&1 & wm=$!\n"
        "i=0\n"
        "until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do\n"
        "  i=$((i+1)); [ $i -gt 300 ] && break; sleep 0.1\n"
        "done\n"
        "\"$1\" & program=$!\n"
        "echo $program > \"$0\"\n"
        "wait $program; status=$?\n"
        "kill $wm 2>/dev/null; wait $wm 2>/dev/null\n"
        "exit $status\n";
    process.start("xvfb-run", {"-a", "-s", "-screen 0 " + screen + "x24", "sh", "-c", session,
                               QString::fromStdString(pidFile.string()),
                               QString::fromStdString(program.string())});
}

// Why the desktop cannot be started here, or empty when it can.
std::string missingDesktopTools(std::vector<QString> tools = {}) {
    tools.insert(tools.end(), {"xvfb-run", "openbox", "xprop"});
    for (const QString& tool : tools)
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return tool.toStdString() + " is not installed (scripts/install-deps installs it)";
    return {};
}

struct Frame {
    QRect window;
    QRect available;
};

// The figures that the script's save-geometry step wrote for `name`.
std::optional<Frame> frameOf(const fs::path& file, const std::string& name) {
    std::ifstream in(file);
    std::string label, word;
    int x, y, w, h, ax, ay, aw, ah;
    while (in >> label >> x >> y >> w >> h >> word >> ax >> ay >> aw >> ah)
        if (label == name) return Frame{QRect(x, y, w, h), QRect(ax, ay, aw, ah)};
    return std::nullopt;
}

std::map<std::string, int> fontsIn(const fs::path& file) {
    std::map<std::string, int> sizes;
    std::ifstream in(file);
    std::string name;
    int pixels;
    while (in >> name >> pixels)
        sizes[name] = pixels;
    return sizes;
}

} // namespace

TEST(SandboxedProgram, APersonsSessionUnderXvfb) {
    if (std::string missing = missingDesktopTools(); !missing.empty()) GTEST_SKIP() << missing;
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
    // What the program writes goes to its temporary folder, the one place outside its own
    // folders that its sandbox leaves open.
    fs::path out = root / "tmp";
    fs::path record = out / "record.json";
    fs::path attempts = out / "attempts.txt";
    fs::path turn = out / "turn.txt";
    fs::path screenshot = out / "real-window.png";
    fs::path pidFile = root / "pid";
    fs::path typed = out / "typed.txt";
    fs::path geometry = out / "geometry.txt";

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
        << "save-turn " << turn.string()
        << "\n"
        // A follow-up typed at once lands in the question field.
        << "type-keys And the deposit?\n"
        << "save-text questionField " << typed.string() << "\n"
        << "trigger exportCommand\n"
        << "wait exportDialog\n"
        << "choose " << record.string() << "\n"
        << "sleep 500\n"
        << "screenshot " << screenshot.string() << "\n"
        << "click privacyButton\n"
        << "wait-active privacyView\n"
        << "save-geometry main " << geometry.string() << "\n"
        << "save-geometry privacyView " << geometry.string() << "\n"
        << "click tryToConnect\n"
        << "wait attemptText\n"
        << "save-text attemptText " << attempts.string() << "\n"
        << "screenshot " << (out / "real-privacy.png").string()
        << "\n"
        // Escape closes the sheet, and the keyboard is back in the question field.
        << "key Escape\n"
        << "wait-active main\n"
        << "type-keys  Due when?\n"
        << "save-text questionField " << typed.string() << "\n"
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
    startOnADesktop(process, "1366x768", pidFile);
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
    EXPECT_EQ(readAll(typed), "And the deposit? Due when?\n");
    // The sheet is centred on the window, within the window manager's rounding.
    auto window = frameOf(geometry, "main");
    auto sheet = frameOf(geometry, "privacyView");
    ASSERT_TRUE(window && sheet) << readAll(geometry);
    EXPECT_LE(std::abs(sheet->window.center().x() - window->window.center().x()), 8)
        << readAll(geometry);
    if (sheet->window.height() < window->window.height()) {
        EXPECT_LE(std::abs(sheet->window.center().y() - window->window.center().y()), 24)
            << readAll(geometry);
    }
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
    std::error_code missing; // a missing screenshot has failed above already
    for (const char* name : {"real-window.png", "real-privacy.png"})
        fs::copy_file(out / name, screenshotFolder() / name, fs::copy_options::overwrite_existing,
                      missing);
}

// Download from the model sheet: the sandboxed program asks its broker to start the built
// downloader, which installs a small made-up release from a plain HTTP server on 127.0.0.1; the
// sheet's 2-second refresh then finds it installed and offers it.
TEST(SandboxedProgram, DownloadThroughTheBrokerIsPickedUpByTheRefresh) {
    if (std::string missing = missingDesktopTools({"python3"}); !missing.empty())
        GTEST_SKIP() << missing;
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

    fs::path shot = root / "tmp" / "real-model-sheet.png";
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
    startOnADesktop(process, "1366x768", root / "pid");
    ASSERT_TRUE(process.waitForFinished(600'000));
    EXPECT_EQ(process.exitCode(), 0);

    // The downloader was started detached; it is asked to end with the test. Only the one this
    // test started: other tests, here or in another build tree, run downloaders for a release of
    // the same name, and ending theirs would fail them.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        if (startedWithCatalog(entry.path(), root / "catalog.json"))
            ::kill(std::atoi(entry.path().filename().c_str()), SIGTERM);
    }
    server.kill();
    server.waitForFinished();

    fs::path installed = home / ".local/share" / "haldimere-group" / "Models" / "tiny-release";
    EXPECT_TRUE(fs::exists(installed / ".complete"));
    EXPECT_EQ(readAll(installed / "model.safetensors").size(), 200'000u);
    std::error_code missing;
    fs::copy_file(shot, screenshotFolder() / "real-model-sheet.png",
                  fs::copy_options::overwrite_existing, missing);
}

// A second start, as from a menu, a terminal or "Back to Haldimere", brings the running window
// forward and ends at once; the first program goes on with its one library.
TEST(SandboxedProgram, ASecondStartBringsTheFirstWindowForward) {
    if (QStandardPaths::findExecutable("xvfb-run").isEmpty())
        GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps installs it)";
    TempFolder scratch;
    fs::path root = scratch.path();
    fs::path home = root / "home";
    fs::create_directories(home);
    fs::path ready = root / "tmp" / "ready.png";
    std::ofstream(root / "script.txt") << "wait main\n"
                                       << "screenshot " << ready.string() << "\n"
                                       << "wait main forwardRequests 1\n"
                                       << "close\n";
    QProcess first;
    QProcessEnvironment environment = programEnvironment(root, home);
    environment.insert("HALDIMERE_TEST_SCRIPT",
                       QString::fromStdString((root / "script.txt").string()));
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start("xvfb-run",
                {"-a", "-s", "-screen 0 1400x900x24", QString::fromStdString(program.string())});
    ASSERT_TRUE(first.waitForStarted());
    for (int i = 0; i < 1200 && !fs::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(ready));

    // The second start needs no display: it hands over before it opens any window.
    QProcess second;
    environment.remove("HALDIMERE_TEST_SCRIPT");
    environment.remove("DISPLAY");
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(QString::fromStdString(program.string()), {});
    ASSERT_TRUE(second.waitForFinished(60'000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    // The first saw the request (its script waits for it) and closes normally.
    ASSERT_TRUE(first.waitForFinished(180'000));
    EXPECT_EQ(first.exitCode(), 0);
}

// On a 1366 x 768 screen the window's frame lies within the screen's free area, and with the
// desktop's font at 1.5 times its size the toolbar's texts grow with it, the program's own as
// much as the standard buttons'. Both depend on the window being limited to the screen and on the
// program's own text sizes following the desktop font: this test fails until that work is in.
TEST(SandboxedProgram, FitsA1366By768ScreenAndFollowsTheDesktopFont) {
    if (std::string missing = missingDesktopTools(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(fs::exists(program)) << program;
    TempFolder scratch;
    fs::path root = scratch.path();
    std::map<std::string, std::map<std::string, int>> fonts;
    for (const char* dpi : {"96", "144"}) {
        fs::path home = root / dpi / "home";
        fs::create_directories(home);
        fs::path figures = root / dpi / "tmp" / "figures.txt";
        fs::path fontFile = root / dpi / "tmp" / "fonts.txt";
        std::ofstream(root / dpi / "script.txt")
            << "wait main\n"
            << "wait-frame\n"
            << "wait-active main\n"
            << "save-geometry main " << figures.string() << "\n"
            << "save-font privacyButton " << fontFile.string() << "\n"
            << "save-font modelChip " << fontFile.string() << "\n"
            << "close\n";
        QProcess process;
        QProcessEnvironment environment = programEnvironment(root / dpi, home);
        environment.insert("HALDIMERE_TEST_SCRIPT",
                           QString::fromStdString((root / dpi / "script.txt").string()));
        // The desktop's font resolution, as a desktop's font scaling sets it, without scaling
        // the rest of the window.
        environment.insert("QT_FONT_DPI", dpi);
        environment.insert("QT_ENABLE_HIGHDPI_SCALING", "0");
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        startOnADesktop(process, "1366x768", root / dpi / "pid");
        ASSERT_TRUE(process.waitForFinished(600'000));
        EXPECT_EQ(process.exitCode(), 0) << dpi;
        fonts[dpi] = fontsIn(fontFile);

        auto frame = frameOf(figures, "main");
        ASSERT_TRUE(frame) << readAll(figures);
        EXPECT_TRUE(frame->available.contains(frame->window))
            << "at " << dpi << " dpi the window's frame " << frame->window.x() << ","
            << frame->window.y() << " " << frame->window.width() << "x" << frame->window.height()
            << " does not lie within the screen's free area " << frame->available.width() << "x"
            << frame->available.height();
    }
    for (const char* control : {"privacyButton", "modelChip"}) {
        const int normal = fonts["96"][control];
        const int large = fonts["144"][control];
        ASSERT_GT(normal, 0) << control;
        EXPECT_NEAR(static_cast<double>(large) / normal, 1.5, 0.15)
            << control << ": " << normal << " px at the normal size, " << large
            << " px at 1.5 times";
    }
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
        // The program writes only to its temporary folder outside its own ones.
        : root(folder), command(folder / "tmp" / "command.txt"), go(folder / "go"),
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
