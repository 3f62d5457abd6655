// Installing a 1 GB release from a loopback server with the downloader's installer (transfer,
// fingerprint of each file, folder check, marker) next to `curl -o` of the same files followed
// by `sha256sum`, in one run. Prints the times and their ratio; the goal is at most 1.1.
#include "HaldimereCore/models/SharedModels.h"
#include "HaldimereModels/engine/Installer.h"

#include "LocalHttpServer.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace haldimere;
using namespace haldimere::downloader;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Fills the file with the given number of pseudo-random bytes that depend only on the seed, so
// every run writes the same content and each shape gets its own.
void writeRandom(const fs::path& file, std::int64_t bytes, std::uint64_t seed) {
    std::ofstream out(file, std::ios::binary);
    // Builds one block of 2^17 words (1 MiB) per pass and writes it out, so memory stays at 1 MiB
    // even for the 520 MB shard.
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t state = seed;
    for (std::int64_t done = 0; done < bytes;) {
        for (auto& word : block) {
            state += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
        // The last pass writes only the remainder: for config.json, 1,200 bytes of the first
        // 1,048,576-byte block, after which done reaches bytes and the loop ends.
        const auto length = std::min<std::int64_t>(bytes - done, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), length);
        done += length;
    }
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array;
    // every folder the bench makes lives under it.
    char pattern[] = "/tmp/haldimere-models-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path work = pattern;
    const fs::path source = work / "source";
    fs::create_directories(source);

    // A release shaped like a real one: two weight shards and the small files around them.
    const std::vector<std::pair<std::string, std::int64_t>> shapes = {
        {"config.json", 1'200},
        {"tokenizer_config.json", 7'300},
        {"tokenizer.json", 11'000'000},
        {"model-00001-of-00002.safetensors", 520'000'000},
        {"model-00002-of-00002.safetensors", 468'800'000},
    };
    std::vector<ModelFile> files;
    std::int64_t total = 0;
    std::uint64_t seed = 1;
    for (const auto& [name, bytes] : shapes) {
        writeRandom(source / name, bytes, seed++);
        // Each listed file carries the fingerprint and size of its source, taken before serving,
        // so the listing describes exactly the bytes the server sends.
        files.push_back({name, ModelCatalog::fileSHA256(source / name, nullptr), bytes});
        total += bytes;
    }
    ListedModel model("Bench release", "none",
                      ModelCatalog::check(source, {}, nullptr).folderSha256, total);
    model._id = "bench-release";
    model.repo = "bench/release";
    model.revision = "main";
    model.files = files;

    testing::LocalHttpServer server;
    // Served paths follow the repo and revision set on the model, and the curl baseline fetches
    // the same URLs.
    for (const auto& file : files)
        server.serveFile("/bench/release/resolve/main/" + file.path, source / file.path);
    const HubAddress hub = *HubAddress::loopback(server.base());

    std::printf("release: %zu files, %.3f GB, served from %s\n", files.size(), total / 1e9,
                server.base().c_str());
    double bestCurl = 1e9;
    double bestInstall = 1e9;
    // Three rounds, each into fresh folders; the best time of each method is compared, since the
    // fastest is least disturbed by other work on the machine.
    for (int round = 1; round <= 3; ++round) {
        const fs::path curlFolder = work / ("curl-" + std::to_string(round));
        fs::create_directories(curlFolder);
        // With set -e the shell stops at the first failing command, and curl's -f turns HTTP
        // errors into failures, so a nonzero status means some file was not fetched or hashed.
        std::string command = "set -e; cd '" + curlFolder.string() + "'";
        for (const auto& file : files)
            command += "; curl -sSf --noproxy '*' -o '" + file.path + "' '" + server.base() +
                       "bench/release/resolve/main/" + file.path + "'";
        command += "; sha256sum";
        for (const auto& file : files)
            command += " '" + file.path + "'";
        // Only the time of hashing matters, so the printed sums are discarded.
        command += " > /dev/null";
        const auto curlStart = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "curl baseline failed (is curl installed?)\n");
            return 1;
        }
        const double curlTime = seconds(Clock::now() - curlStart);
        // Each copy is removed before the next round, so only one round's copy sits beside the
        // source at a time.
        fs::remove_all(curlFolder);

        const fs::path root = work / ("models-" + std::to_string(round));
        Installer installer(root, hub, TransferLimits());
        InstallControl control;
        const auto installStart = Clock::now();
        const InstallOutcome outcome = installer.run(model, control, {});
        const double installTime = seconds(Clock::now() - installStart);
        // Any ending other than done stops the bench, since a partial install's time could not be
        // compared.
        if (outcome.ending != InstallOutcome::Ending::done) {
            std::fprintf(stderr, "install failed: %s\n", outcome.failure.c_str());
            return 1;
        }
        fs::remove_all(root);

        std::printf("round %d: curl -o + sha256sum %.3f s, install %.3f s, ratio %.3f\n", round,
                    curlTime, installTime, installTime / curlTime);
        bestCurl = std::min(bestCurl, curlTime);
        bestInstall = std::min(bestInstall, installTime);
    }
    // Throughput is total bytes over seconds: the 999,808,500-byte release in 2.0 s prints 500
    // MB/s.
    std::printf("best: curl -o + sha256sum %.3f s (%.0f MB/s), install %.3f s (%.0f MB/s), "
                "ratio %.3f (goal <= 1.1)\n",
                bestCurl, total / 1e6 / bestCurl, bestInstall, total / 1e6 / bestInstall,
                bestInstall / bestCurl);
    fs::remove_all(work);
    return 0;
}
