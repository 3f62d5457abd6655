// The install of one release against a loopback server: what ends up in the release folder and
// how each failure ends, for the worker-side installer without any event loop.
#include "HaldimereModels/engine/Installer.h"

#include "FakeRelease.h"
#include "LocalHttpServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace haldimere::downloader {
namespace {

namespace fs = std::filesystem;
using testing::FakeRelease;
using testing::LocalHttpServer;
using testing::readFile;
using testing::ScratchFolder;
using testing::writeFile;

class InstallerTest : public ::testing::Test {
  protected:
    InstallerTest() { release.serveOn(server); }

    fs::path root() const { return scratch.path() / "Models"; }
    fs::path folder() const { return root() / release.model.id(); }

    InstallOutcome install(const ListedModel& model, InstallControl& control) {
        TransferLimits limits;
        limits.lowSpeedTime = std::chrono::seconds(1);
        limits.lowSpeedBytes = 1;
        Installer installer(root(), *HubAddress::loopback(server.base()), limits);
        InstallReports reports;
        reports.counted = [this](std::int64_t total) { counted.push_back(total); };
        reports.verifying = [this] { verified = true; };
        return installer.run(model, control, reports);
    }
    InstallOutcome install() {
        InstallControl control;
        return install(release.model, control);
    }

    // Every file of the release in place with its served content, and nothing else but the
    // marker when `complete`.
    void expectInstalled(bool complete) {
        for (const auto& [name, content] : release.files)
            EXPECT_EQ(readFile(folder() / name), content) << name;
        EXPECT_EQ(fs::exists(folder() / ".complete"), complete);
        for (const auto& item : fs::directory_iterator(folder()))
            EXPECT_FALSE(item.path().string().ends_with(".part")) << item.path();
    }

    ScratchFolder scratch;
    LocalHttpServer server;
    FakeRelease release;
    std::vector<std::int64_t> counted;
    bool verified = false;
};

TEST_F(InstallerTest, FullInstallFetchesEveryFileChecksTheFolderAndMarksItLast) {
    const InstallOutcome outcome = install();
    ASSERT_EQ(outcome.ending, InstallOutcome::Ending::done) << outcome.failure;
    expectInstalled(true);
    EXPECT_TRUE(verified);
    ASSERT_FALSE(counted.empty());
    EXPECT_EQ(counted.back(), release.model.bytes);
    for (const auto& [name, content] : release.files)
        EXPECT_EQ(server.requests(release.serverPath(name)), 1) << name;
}

TEST_F(InstallerTest, SecondInstallFetchesOnlyWhatIsMissingOrWrong) {
    ASSERT_EQ(install().ending, InstallOutcome::Ending::done);
    const int before = server.totalRequests();
    fs::remove(folder() / "config.json");
    // Same size, other content: only the fingerprint tells it apart.
    std::string weights = readFile(folder() / "model.safetensors");
    weights[weights.size() / 2] ^= 0x55;
    writeFile(folder() / "model.safetensors", weights);

    const InstallOutcome outcome = install();
    ASSERT_EQ(outcome.ending, InstallOutcome::Ending::done) << outcome.failure;
    expectInstalled(true);
    EXPECT_EQ(server.totalRequests() - before, 2);
    EXPECT_EQ(server.requests(release.serverPath("config.json")), 2);
    EXPECT_EQ(server.requests(release.serverPath("model.safetensors")), 2);
    EXPECT_EQ(server.requests(release.serverPath("tokenizer.json")), 1);

    // With everything in place nothing is fetched at all, yet every byte is counted.
    counted.clear();
    const int settled = server.totalRequests();
    ASSERT_EQ(install().ending, InstallOutcome::Ending::done);
    EXPECT_EQ(server.totalRequests(), settled);
    EXPECT_EQ(counted.back(), release.model.bytes);
}

TEST_F(InstallerTest, ServerAndTransferFailuresAreTriedTwiceThenEndTheInstall) {
    const std::string weights = release.files[2].second;
    const std::string path = release.serverPath("model.safetensors");
    // Far more than the socket buffers between the server and the client can take in, so
    // what the server gets sent shows how much the install read.
    constexpr std::size_t floodBytes = std::size_t{64} << 20;
    struct Case {
        const char* label;
        std::function<void(LocalHttpServer&)> arrange;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"404", [&](LocalHttpServer& s) { s.answer(path, 404); },
         "The download server answered 404. Try again later."},
        {"500", [&](LocalHttpServer& s) { s.answer(path, 500); },
         "The download server answered 500. Try again later."},
        {"truncated", [&](LocalHttpServer& s) { s.truncate(path, weights, weights.size() / 2); },
         "The connection to the download server was lost. Try again."},
        {"stalled", [&](LocalHttpServer& s) { s.stall(path, weights, 4096); },
         "The download server stopped responding. Try again later."},
        {"wrong content",
         [&](LocalHttpServer& s) {
             std::string other = weights;
             other[0] ^= 1;
             s.serve(path, other);
         },
         "model.safetensors didn't match its published fingerprint, so it wasn't kept. "
         "Try again."},
        {"wrong size", [&](LocalHttpServer& s) { s.serve(path, weights + "x"); },
         "model.safetensors didn't match its published fingerprint, so it wasn't kept. "
         "Try again."},
        // A body without a length that goes on and on: stopped one byte past the catalog size.
        {"endless body", [&](LocalHttpServer& s) { s.flood(path, -1, floodBytes); },
         "model.safetensors didn't match its published fingerprint, so it wasn't kept. "
         "Try again."},
        // An announced length other than the catalog's is refused before the body.
        {"announces 10 GB", [&](LocalHttpServer& s) { s.flood(path, 10'000'000'000, floodBytes); },
         "model.safetensors didn't match its published fingerprint, so it wasn't kept. "
         "Try again."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        LocalHttpServer failing;
        release.serveOn(failing);
        test.arrange(failing);
        ScratchFolder models;
        // libcurl averages the speed over a few seconds; a stall after 4 KiB falls under
        // 100 KB a second at once, which keeps this test short.
        TransferLimits limits;
        limits.lowSpeedTime = std::chrono::seconds(1);
        limits.lowSpeedBytes = 100000;
        Installer installer(models.path(), *HubAddress::loopback(failing.base()), limits);
        InstallControl control;
        std::vector<std::int64_t> totals;
        std::int64_t mostShown = 0;
        InstallReports reports;
        reports.counted = [&](std::int64_t total) { totals.push_back(total); };
        reports.transferred = [&](std::int64_t total) { mostShown = std::max(mostShown, total); };
        const InstallOutcome outcome = installer.run(release.model, control, reports);

        EXPECT_EQ(outcome.ending, InstallOutcome::Ending::failed);
        EXPECT_EQ(outcome.failure, test.sentence);
        EXPECT_EQ(failing.requests(path), 2);
        const fs::path folder = models.path() / release.model.id();
        EXPECT_FALSE(fs::exists(folder / "model.safetensors.part"));
        EXPECT_FALSE(fs::exists(folder / "model.safetensors"));
        EXPECT_FALSE(fs::exists(folder / ".complete"));
        // The files that passed before the failure stay, and count is taken back to them.
        EXPECT_EQ(readFile(folder / "config.json"), release.files[0].second);
        ASSERT_FALSE(totals.empty());
        EXPECT_EQ(totals.back(), static_cast<std::int64_t>(release.files[0].second.size() +
                                                           release.files[1].second.size()));
        // The file after the failed one is never asked for.
        EXPECT_EQ(failing.requests(release.serverPath("chat_template.jinja")), 0);
        // Progress never goes past the files' catalog sizes, and the transfer stops reading
        // soon after it, whatever the server sends.
        EXPECT_LE(mostShown, release.model.bytes);
        EXPECT_LT(failing.flooded(path), static_cast<std::int64_t>(floodBytes / 2));
    }
}

TEST_F(InstallerTest, RedirectsAreFollowedOnlyWithinTheAllowedServer) {
    // The hub sends large files on to a content server: a redirect on the same server is fine.
    const std::string weightsPath = release.serverPath("model.safetensors");
    server.serve("/content/weights", release.files[2].second);
    server.redirect(weightsPath, "/content/weights");
    ASSERT_EQ(install().ending, InstallOutcome::Ending::done);
    expectInstalled(true);

    // A redirect to another plain-HTTP address is refused before it is contacted.
    LocalHttpServer elsewhere;
    elsewhere.serve("/weights", release.files[2].second);
    server.redirect(weightsPath, elsewhere.base() + "weights");
    fs::remove_all(folder());
    const InstallOutcome outcome = install();
    EXPECT_EQ(outcome.ending, InstallOutcome::Ending::failed);
    EXPECT_EQ(outcome.failure, "The download server sent the file to an address that isn't "
                               "secure, so it wasn't fetched.");
    EXPECT_EQ(elsewhere.totalRequests(), 0);
    EXPECT_FALSE(fs::exists(folder() / ".complete"));
}

TEST_F(InstallerTest, StrayModelFileFailsTheFolderCheckAndNothingIsRemoved) {
    fs::create_directories(folder());
    writeFile(folder() / "extra.json", "{}");
    const InstallOutcome outcome = install();
    EXPECT_EQ(outcome.ending, InstallOutcome::Ending::failed);
    EXPECT_EQ(outcome.failure, "The finished model didn't match its published fingerprint.");
    EXPECT_TRUE(fs::exists(folder() / "extra.json"));
    expectInstalled(false);
}

TEST_F(InstallerTest, CancellationMidFileEndsQuicklyAndKeepsTheFilesThatPassed) {
    // About 30 s for the weights at this pace, so only a cancellation ends it early.
    server.throttle(release.serverPath("model.safetensors"), release.files[2].second, 1024,
                    std::chrono::milliseconds(100));
    InstallControl control;
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
        while (server.requests(release.serverPath("model.safetensors")) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelledAt = std::chrono::steady_clock::now();
        control.cancelled = true;
    });
    const InstallOutcome outcome = install(release.model, control);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();

    EXPECT_EQ(outcome.ending, InstallOutcome::Ending::cancelled);
    // Generous for a loaded machine; the transfer polls the flag every tenth of a second.
    EXPECT_LT(ended - cancelledAt, std::chrono::seconds(3));
    EXPECT_EQ(readFile(folder() / "config.json"), release.files[0].second);
    EXPECT_EQ(readFile(folder() / "tokenizer.json"), release.files[1].second);
    EXPECT_FALSE(fs::exists(folder() / "model.safetensors"));
    EXPECT_FALSE(fs::exists(folder() / "model.safetensors.part"));
    EXPECT_FALSE(fs::exists(folder() / ".complete"));
    EXPECT_EQ(server.requests(release.serverPath("model.safetensors")), 1);
}

TEST_F(InstallerTest, CancellationBetweenFilesStopsBeforeTheNextFile) {
    InstallControl control;
    TransferLimits limits;
    Installer installer(root(), *HubAddress::loopback(server.base()), limits);
    InstallReports reports;
    // The first file's count arrives once it is in place; cancel right then.
    reports.counted = [&](std::int64_t) { control.cancelled = true; };
    const InstallOutcome outcome = installer.run(release.model, control, reports);
    EXPECT_EQ(outcome.ending, InstallOutcome::Ending::cancelled);
    EXPECT_EQ(readFile(folder() / "config.json"), release.files[0].second);
    EXPECT_EQ(server.totalRequests(), 1);
    EXPECT_FALSE(fs::exists(folder() / ".complete"));
}

// Runs inside a mount namespace of its own (started by the test below) with a small tmpfs
// mounted as the models folder; skipped when run directly.
TEST_F(InstallerTest, FullDiskInsideSmallFolder) {
    const char* models = std::getenv("HALDIMERE_TEST_FULL_DISK");
    if (!models) GTEST_SKIP() << "runs only inside the full-disk test's mount namespace";
    TransferLimits limits;
    Installer installer(fs::path(models), *HubAddress::loopback(server.base()), limits);
    InstallControl control;
    const InstallOutcome outcome = installer.run(release.model, control, {});
    const fs::path folder = fs::path(models) / release.model.id();
    EXPECT_EQ(outcome.ending, InstallOutcome::Ending::failed);
    // The free space is looked at before the file, so the weights are never asked for.
    EXPECT_TRUE(outcome.failure.starts_with("There isn't enough free space for model.safetensors"))
        << outcome.failure;
    EXPECT_FALSE(fs::exists(folder / ".complete"));
    EXPECT_FALSE(fs::exists(folder / "model.safetensors"));
    EXPECT_FALSE(fs::exists(folder / "model.safetensors.part"));
    EXPECT_EQ(readFile(folder / "config.json"), release.files[0].second);
    EXPECT_EQ(server.requests(release.serverPath("model.safetensors")), 0);
}

TEST_F(InstallerTest, FullDiskEndsWithAClearMessageAndNoMarker) {
    // The release's 300 KiB weights cannot fit in a 128 KiB folder. The mount needs a mount
    // namespace, which `unshare` gives without privileges where user namespaces are allowed.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path mountPoint = scratch.path() / "small";
    fs::create_directories(mountPoint);
    const std::string command =
        "unshare -rm sh -c 'mount -t tmpfs -o size=128k tmpfs \"" + mountPoint.string() +
        "\" 2>/dev/null || exit 77; HALDIMERE_TEST_FULL_DISK=\"" + mountPoint.string() +
        "\" exec \"" + self.string() +
        "\" --gtest_filter=InstallerTest.FullDiskInsideSmallFolder >/dev/null 2>&1' 2>/dev/null";
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this system gives no mount namespace without privileges";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this system cannot mount a small tmpfs";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the install inside the small folder did not end as "
                                         "expected; run FullDiskInsideSmallFolder by hand";
}

TEST_F(InstallerTest, HostileItemsInTheFolderNeitherBlockNorLeadOutsideIt) {
    fs::create_directories(folder());
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(outside);
    // A pipe under a part file's name: opening it to write would wait for a reader for ever.
    ASSERT_EQ(::mkfifo((folder() / "tokenizer.json.part").c_str(), 0644), 0);
    // A part file name that leads out of the folder.
    writeFile(outside / "victim.txt", "keep me");
    fs::create_symlink(outside / "victim.txt", folder() / "model.safetensors.part");
    // An installed file that is a link out of the folder, to a copy of the right content: it
    // must not be kept, nor make the folder check pass.
    writeFile(outside / "config.json", release.files[0].second);
    fs::create_symlink(outside / "config.json", folder() / "config.json");
    // A part file left by a killed install, of a file the catalog no longer names.
    writeFile(folder() / "old.safetensors.part", "half");

    auto running = std::async(std::launch::async, [&] { return install(); });
    if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Free an install stuck on the pipe so the test can end.
        const int reader =
            ::open((folder() / "tokenizer.json.part").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ADD_FAILURE() << "the install waited on a pipe";
        running.wait();
        if (reader >= 0) ::close(reader);
        return;
    }
    const InstallOutcome outcome = running.get();
    ASSERT_EQ(outcome.ending, InstallOutcome::Ending::done) << outcome.failure;
    expectInstalled(true);
    for (const auto& [name, content] : release.files)
        EXPECT_FALSE(fs::is_symlink(folder() / name)) << name;
    EXPECT_FALSE(fs::exists(folder() / "old.safetensors.part"));
    EXPECT_EQ(readFile(outside / "victim.txt"), "keep me");
    EXPECT_EQ(server.requests(release.serverPath("config.json")), 1);
}

TEST_F(InstallerTest, OneInstallAtATimeWritesAReleaseFolder) {
    // A second installer started while the first holds the folder (from the first one's own
    // report, so the two surely overlap) is refused and fetches nothing.
    std::optional<InstallOutcome> second;
    InstallControl control;
    Installer first(root(), *HubAddress::loopback(server.base()), TransferLimits());
    InstallReports reports;
    reports.counted = [&](std::int64_t) {
        if (second) return;
        InstallControl other;
        second = install(release.model, other);
    };
    const InstallOutcome outcome = first.run(release.model, control, reports);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->ending, InstallOutcome::Ending::failed);
    EXPECT_EQ(second->failure, Installer::busyText);
    EXPECT_EQ(outcome.ending, InstallOutcome::Ending::done) << outcome.failure;
    EXPECT_EQ(server.totalRequests(), static_cast<int>(release.files.size()));
    expectInstalled(true);

    // Once the first has ended the folder is free again.
    EXPECT_EQ(install().ending, InstallOutcome::Ending::done);
}

TEST_F(InstallerTest, AReleaseFolderThatIsALinkIsNotWrittenThrough) {
    const fs::path elsewhere = scratch.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(root());
    fs::create_directory_symlink(elsewhere, folder());
    const InstallOutcome outcome = install();
    EXPECT_EQ(outcome.ending, InstallOutcome::Ending::failed);
    EXPECT_EQ(outcome.failure,
              "The model's folder is a link to somewhere else, so nothing was downloaded into it.");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(server.totalRequests(), 0);
}

TEST_F(InstallerTest, ReleasesThatCannotBeInstalledEndBeforeAnyTransfer) {
    auto withPath = [&](std::string path) {
        ListedModel model = release.model;
        (*model.files)[1].path = std::move(path);
        return model;
    };
    auto withId = [&](std::string id) {
        ListedModel model = release.model;
        model._id = std::move(id);
        return model;
    };
    ListedModel noFiles = release.model;
    noFiles.files.reset();
    ListedModel noRepo = release.model;
    noRepo.repo.reset();
    const std::string outside =
        "This model's file list names a file outside its folder, so nothing was downloaded.";
    const std::string notHere = "This model can't be downloaded here.";
    const std::vector<std::pair<ListedModel, std::string>> cases = {
        {withPath("../escape.json"), outside},
        {withPath("sub/tokenizer.json"), outside},
        {withPath(".complete"), outside},
        {withPath(""), outside},
        {withId(".."), notHere},
        {withId("a/b"), notHere},
        {withId(""), notHere},
        {noFiles, notHere},
        {noRepo, "This model has no download source."},
    };
    for (const auto& [model, sentence] : cases) {
        SCOPED_TRACE(model.id() + " " + (*release.model.files)[1].path);
        InstallControl control;
        const InstallOutcome outcome = install(model, control);
        EXPECT_EQ(outcome.ending, InstallOutcome::Ending::failed);
        EXPECT_EQ(outcome.failure, sentence);
    }
    EXPECT_EQ(server.totalRequests(), 0);
    EXPECT_FALSE(fs::exists(scratch.path() / "escape.json"));
    EXPECT_FALSE(fs::exists(root() / "escape.json"));

    // Without a shared models folder nothing can be installed.
    Installer homeless(std::nullopt, *HubAddress::loopback(server.base()), TransferLimits());
    InstallControl control;
    EXPECT_EQ(homeless.run(release.model, control, {}).failure, notHere);
}

TEST_F(InstallerTest, EmptyFileListGoesStraightToTheFolderCheck) {
    const FakeRelease empty({}, "empty-release");
    InstallControl control;
    const InstallOutcome outcome = install(empty.model, control);
    EXPECT_EQ(outcome.ending, InstallOutcome::Ending::done) << outcome.failure;
    EXPECT_TRUE(verified);
    EXPECT_TRUE(fs::exists(root() / "empty-release" / ".complete"));
    EXPECT_EQ(server.totalRequests(), 0);
}

} // namespace
} // namespace haldimere::downloader
