// The engine object as the window sees it: its states in order, the published counts, the
// start and Cancel rules, and the rate and time-left fields.
#include "HaldimereModels/engine/Downloader.h"

#include "FakeRelease.h"
#include "LocalHttpServer.h"
#include "WaitFor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

namespace haldimere::downloader {
namespace {

namespace fs = std::filesystem;
using Case = Downloader::State::Case;
using testing::FakeRelease;
using testing::LocalHttpServer;
using testing::readFile;
using testing::ScopedEnvironment;
using testing::ScratchFolder;
using testing::waitFor;

// Every test gets its own scratch data folder, its own loopback server and a served fake release.
// Members are built in declaration order, so `scratch` exists before `data` reads its path, and
// the server exists before the constructor body hands it to the release.
class DownloaderTest : public ::testing::Test {
  protected:
    // `data` points XDG_DATA_HOME at the scratch folder for the test's lifetime, which is why
    // folder() can look for the install there.
    DownloaderTest() : data(std::string("XDG_DATA_HOME"), scratch.path().string()) {
        release.serveOn(server);
    }

    // Builds an engine whose hub is this test's loopback server, with the low-speed limits set to
    // 2 seconds and 1 byte. Every state the engine reports is appended to `states`.
    std::unique_ptr<Downloader> makeEngine(std::vector<ListedModel> catalog) {
        Downloader::Settings settings;
        settings.catalog = std::move(catalog);
        settings.hub = *HubAddress::loopback(server.base());
        settings.limits.lowSpeedTime = std::chrono::seconds(2);
        settings.limits.lowSpeedBytes = 1;
        auto engine = std::make_unique<Downloader>(std::move(settings));
        // The engine itself is the context object, so the connection ends with the engine. The
        // state is read when the signal fires, so `states` holds each value in emission order.
        QObject::connect(engine.get(), &Downloader::stateChanged, engine.get(),
                         [this, raw = engine.get()] { states.push_back(raw->state().value); });
        return engine;
    }

    // Where an install of the fake release is expected to land: XDG_DATA_HOME, then
    // haldimere-group/Models, then the release's id.
    fs::path folder() const {
        return scratch.path() / "haldimere-group" / "Models" / release.model.id();
    }

    ScratchFolder scratch;
    ScopedEnvironment data;
    LocalHttpServer server;
    FakeRelease release;
    // The initial idle state is never emitted, so this holds only the changes made after start().
    std::vector<Case> states;
};

TEST_F(DownloaderTest, InstallMovesThroughItsStatesAndPublishesTheResult) {
    auto engine = makeEngine({release.model});
    EXPECT_EQ(engine->state(), Downloader::State::idle());
    EXPECT_TRUE(engine->installed().empty());
    EXPECT_FALSE(engine->current());

    engine->start(release.model);
    // start() moves to downloading before it returns; the transfer itself is only waited for
    // below.
    EXPECT_EQ(engine->state().value, Case::downloading);
    EXPECT_EQ(engine->current(), release.model);
    EXPECT_EQ(engine->received(), 0);
    // A second request while one is under way changes nothing.
    FakeRelease other({{"config.json", "{}"}}, "other-release");
    engine->start(other.model);
    EXPECT_EQ(engine->current(), release.model);

    ASSERT_TRUE(waitFor([&] { return !engine->state().isBusy(); }));
    EXPECT_EQ(engine->state().value, Case::done) << engine->state().failure;
    // The whole sequence is compared, so any extra or repeated state report would fail here.
    EXPECT_EQ(states, (std::vector<Case>{Case::downloading, Case::verifying, Case::done}));
    EXPECT_EQ(engine->received(), release.model.bytes);
    EXPECT_EQ(engine->installed(), std::vector<std::string>{release.model.id()});
    EXPECT_EQ(engine->remaining(), "");
    // The `.complete` marker is what a finished install leaves in its folder.
    EXPECT_TRUE(fs::exists(folder() / ".complete"));
}

TEST_F(DownloaderTest, FailureEndsInTheFailedStateWithItsSentence) {
    // The 404 route for tokenizer.json takes the place of the one serveOn set, so the install
    // fails after its first file.
    server.answer(release.serverPath("tokenizer.json"), 404);
    auto engine = makeEngine({release.model});
    engine->start(release.model);
    ASSERT_TRUE(waitFor([&] { return !engine->state().isBusy(); }));
    EXPECT_EQ(engine->state(),
              Downloader::State::failed("The download server answered 404. Try again later."));
    // Only the first file arrived before the failure, so received counts exactly its bytes.
    EXPECT_EQ(engine->received(), static_cast<std::int64_t>(release.files[0].second.size()));
    EXPECT_TRUE(engine->installed().empty());

    // Try Again once the server behaves: only what is missing is fetched.
    release.serveOn(server);
    engine->start(release.model);
    ASSERT_TRUE(waitFor([&] { return !engine->state().isBusy(); }));
    EXPECT_EQ(engine->state().value, Case::done);
    // One request across both attempts shows that the second attempt reused config.json from the
    // first.
    EXPECT_EQ(server.requests(release.serverPath("config.json")), 1);
}

TEST_F(DownloaderTest, CancelShowsIdleAtOnceAndANewInstallKeepsWhatPassed) {
    // Pieces of 1024 bytes every 100 ms keep the weights transfer running long enough to cancel it
    // midway.
    server.throttle(release.serverPath("model.safetensors"), release.files[2].second, 1024,
                    std::chrono::milliseconds(100));
    auto engine = makeEngine({release.model});
    engine->start(release.model);
    // Received above the first two files' sizes means part of the weights has already arrived.
    ASSERT_TRUE(waitFor([&] {
        return server.requests(release.serverPath("model.safetensors")) > 0 &&
               engine->received() > static_cast<std::int64_t>(release.files[0].second.size() +
                                                              release.files[1].second.size());
    }));
    engine->cancel();
    EXPECT_EQ(engine->state(), Downloader::State::idle());
    // The state reads idle, but the task still exists while the cancelled worker winds down.
    EXPECT_TRUE(engine->hasTask());

    // Started again at once: it waits for the cancelled install to wind down, whose late
    // reports then leave the new install's fields alone.
    release.serveOn(server);
    engine->start(release.model);
    EXPECT_EQ(engine->state().value, Case::downloading);
    ASSERT_TRUE(waitFor([&] { return !engine->state().isBusy(); }));
    EXPECT_EQ(engine->state().value, Case::done) << engine->state().failure;
    EXPECT_EQ(server.requests(release.serverPath("config.json")), 1);
    EXPECT_EQ(server.requests(release.serverPath("tokenizer.json")), 1);
    // The weights are asked for twice, once per install, because the first transfer was cut off.
    // The two small files finished before the cancel and are not fetched again.
    EXPECT_EQ(server.requests(release.serverPath("model.safetensors")), 2);
    EXPECT_EQ(readFile(folder() / "model.safetensors"), release.files[2].second);
}

TEST_F(DownloaderTest, ReceivedNeverShowsMoreThanTheReleaseTotal) {
    // A catalog whose total is below the sum of its files' sizes.
    ListedModel understated = release.model;
    // With the catalog total at 1000 bytes, the real files overflow it; `most` records the highest
    // value ever published.
    understated.bytes = 1000;
    auto engine = makeEngine({understated});
    std::int64_t most = 0;
    QObject::connect(engine.get(), &Downloader::receivedChanged, engine.get(),
                     [&] { most = std::max(most, engine->received()); });
    engine->start(understated);
    ASSERT_TRUE(waitFor([&] { return !engine->state().isBusy(); }));
    EXPECT_EQ(engine->state().value, Case::done) << engine->state().failure;
    EXPECT_EQ(most, understated.bytes);
    EXPECT_EQ(engine->remaining(), "");
}

TEST_F(DownloaderTest, ProgressMovesReceivedAndTheRateGivesTheTimeLeft) {
    // A release with no files and a total of 1,000,000,000 bytes. The rate tests then feed
    // progress by hand.
    ListedModel big = FakeRelease({}, "big-release").model;
    big.bytes = 1'000'000'000;
    auto engine = makeEngine({big});
    auto now = RateEstimate::Clock::time_point{};
    // The injected clock returns `now`, so each step below controls exactly how much time passes
    // between samples.
    engine->setClock([&] { return now; });
    engine->start(big);
    ASSERT_TRUE(waitFor([&] { return !engine->state().isBusy(); }));

    // First sample at t = 0: there is no earlier sample, so the rate stays 0 and no time left is
    // shown.
    engine->progressed(1'000'000);
    EXPECT_EQ(engine->received(), 1'000'000);
    EXPECT_EQ(engine->rate(), 0);
    EXPECT_EQ(engine->remaining(), "");
    now += std::chrono::seconds(2);
    engine->progressed(41'000'000);
    // (41,000,000 − 1,000,000) bytes over 2 s gives exactly 20,000,000 bytes per second, with no
    // blending on the first interval.
    EXPECT_DOUBLE_EQ(engine->rate(), 20'000'000);
    EXPECT_EQ(engine->remaining(), "less than 2 minutes left"); // 959 MB at 20 MB/s: 48 s
    now += std::chrono::milliseconds(500);
    engine->progressed(42'000'000); // too soon after the sample: only the count moves
    EXPECT_EQ(engine->received(), 42'000'000);
    EXPECT_DOUBLE_EQ(engine->rate(), 20'000'000);
    now += std::chrono::seconds(1);
    engine->progressed(42'000'000);
    // The refused 500 ms step left the sample at t = 2 s, so this interval spans 1.5 s and
    // 1,000,000 bytes. That is 666,667 B/s, blended 70/30 with the old rate to give 14,200,000.
    EXPECT_DOUBLE_EQ(engine->rate(), 0.7 * 20'000'000 + 0.3 * 1'000'000 / 1.5);
    now += std::chrono::seconds(1);
    engine->progressed(42'000'000);
    // The next interval brings no bytes in 1 s, so the rate becomes 0.7 × 14,200,000 = 9,940,000
    // B/s.
    EXPECT_EQ(engine->remaining(), "about 2 minutes left"); // 958 MB at 9.9 MB/s: 97 s

    // A new install forgets the old estimate.
    engine->start(big);
    EXPECT_EQ(engine->rate(), 0);
    EXPECT_EQ(engine->received(), 0);
    EXPECT_FALSE(engine->lastSample());
    // Waits for the second install to end before the engine is destroyed.
    ASSERT_TRUE(waitFor([&] { return !engine->state().isBusy(); }));
}

} // namespace
} // namespace haldimere::downloader
