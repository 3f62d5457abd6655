// Times the model-folder fingerprint over a generated 2 GB folder against sha256sum over the
// same files. Goal: the fingerprint takes at most 1.1 times as long as sha256sum.
#include "HaldimereCore/models/ModelFingerprint.h"
#include "bench/support/ScratchFolder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using haldimere::bench::ScratchFolder;

namespace {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes `bytes` bytes of varied data, so that nothing can shortcut repeated blocks.
void writeFile(const fs::path& file, std::uint64_t bytes, std::mt19937_64& random) {
    // A block of 4 << 20 = 4,194,304 bytes holds 524,288 64-bit words.
    std::vector<std::uint64_t> block((std::size_t{4} << 20) / sizeof(std::uint64_t));
    std::ofstream out(file, std::ios::binary);
    // Each pass refills the block with new random words, and the last write is trimmed to what
    // remains; a 1,000-byte file takes one 1,000-byte write.
    while (bytes > 0) {
        for (auto& word : block)
            word = random();
        const auto size = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes, block.size() * sizeof(std::uint64_t)));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
        bytes -= size;
    }
    // One check after all writes suffices, since a failed write leaves the stream in its failed
    // state.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

} // namespace

int main() {
    const auto scratchFolder = ScratchFolder::create("fingerprint");
    if (!scratchFolder) return 1;
    const fs::path folder = scratchFolder->path();
    int status = 0;
    try {
        std::mt19937_64 random(20261213);
        const std::uint64_t gigabyte = 1'000'000'000;
        writeFile(folder / "model-00001-of-00002.safetensors", gigabyte, random);
        // The five sizes add up to 1,000,000,000 + 988,000,000 + 11,000,000 + 1,000 + 999,000 =
        // 2,000,000,000 bytes.
        writeFile(folder / "model-00002-of-00002.safetensors", gigabyte - 12'000'000, random);
        writeFile(folder / "tokenizer.json", 11'000'000, random);
        writeFile(folder / "config.json", 1'000, random);
        writeFile(folder / "model.safetensors.index.json", 999'000, random);
        ::sync();

        // Both read the files from the page cache: one untimed pass brings them in.
        const std::string files =
            "'" + folder.string() + "'/*.safetensors '" + folder.string() + "'/*.json";
        // The folder is single-quoted for the shell while the globs stay outside the quotes, so
        // they still expand to the files.
        const std::string command = "sha256sum " + files + " > /dev/null";
        // This first, untimed run reads every file into the page cache, so both timed passes read
        // from memory.
        if (std::system(command.c_str()) != 0) throw std::runtime_error("sha256sum failed");

        auto start = Clock::now();
        // The timed figure includes starting the shell and sha256sum as well as hashing.
        if (std::system(command.c_str()) != 0) throw std::runtime_error("sha256sum failed");
        const double sha256sum = secondsSince(start);

        int reports = 0;
        start = Clock::now();
        // The callback only counts progress reports; the result gives the bytes read and the
        // folder's fingerprint.
        const auto check = haldimere::ModelCatalog::check(folder, {}, [&](double) { ++reports; });
        const double ours = secondsSince(start);

        std::printf("model folder of %.2f GB in 5 files, fingerprint %s\n",
                    static_cast<double>(check.bytes) / 1e9, check.folderSha256.c_str());
        std::printf("  sha256sum over the files:      %.3f s\n", sha256sum);
        std::printf("  ModelCatalog::check (%d progress reports): %.3f s\n", reports, ours);
        // A ratio above 1 means the fingerprint took longer than sha256sum.
        std::printf("  ratio %.2f (goal: at most 1.10)\n", ours / sha256sum);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench failed: %s\n", error.what());
        status = 1;
    }
    return status;
}
