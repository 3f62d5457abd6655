// The model-folder fingerprint: SHA-256 of the manifest "name sha256\n" over the folder's
// top-level model files in code point order, each file streamed in blocks of 8 MiB.
#include "HaldimereCore/models/ModelFingerprint.h"

#include "HaldimereCore/crypto/Sha256.h"
#include "HaldimereCore/platform/ReadOnlyFile.h"
#include "HaldimereCore/text/UnicodeText.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace haldimere::ModelCatalog {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t blockBytes = std::size_t{8} << 20;
constexpr std::array<std::string_view, 6> modelExtensions{".safetensors", ".json",  ".jinja",
                                                          ".txt",         ".model", ".tiktoken"};

bool isModelFileName(const std::string& name) {
    if (name.empty() || name.front() == '.') return false;
    return std::any_of(modelExtensions.begin(), modelExtensions.end(),
                       [&](std::string_view extension) { return name.ends_with(extension); });
}

} // namespace

std::string fileSHA256(const fs::path& file, const std::function<void(std::int64_t)>& progress) {
    ReadOnlyFile opened = ReadOnlyFile::open(file);
    opened.adviseSequential();
    Sha256 digest;
    const auto block = std::make_unique_for_overwrite<char[]>(blockBytes);
    std::int64_t count = 0;
    while (true) {
        // A whole block per read, so that progress comes once per 8 MiB, not per short read.
        const std::size_t filled = opened.read(block.get(), blockBytes);
        if (filled == 0) break;
        digest.update(block.get(), filled);
        count += static_cast<std::int64_t>(filled);
        if (progress) progress(count);
        if (filled < blockBytes) break;
    }
    return digest.finishHex();
}

ModelCheck check(const fs::path& folder, const std::vector<ListedModel>& against,
                 const std::function<void(double)>& progress) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        std::string name = item.path().filename().string();
        if (!isModelFileName(name)) continue;
        // Only files are fingerprinted: a sub-folder whose name happens to end like a model
        // file is never looked into.
        if (!item.is_regular_file()) continue;
        names.push_back(std::move(name));
    }
    UnicodeText::sortCanonically(names);

    std::vector<std::int64_t> sizes;
    sizes.reserve(names.size());
    std::int64_t total = 0;
    for (const auto& name : names) {
        const auto size = static_cast<std::int64_t>(fs::file_size(folder / name));
        sizes.push_back(size);
        total += size;
    }
    const double denominator = static_cast<double>(std::max<std::int64_t>(total, 1));

    std::int64_t done = 0;
    std::string manifest;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string hash = fileSHA256(folder / names[i], [&](std::int64_t read) {
            if (progress) progress(static_cast<double>(done + read) / denominator);
        });
        done += sizes[i];
        manifest += names[i];
        manifest += ' ';
        manifest += hash;
        manifest += '\n';
    }

    ModelCheck result;
    result.folderName = folder.filename().string();
    if (result.folderName.empty()) result.folderName = folder.parent_path().filename().string();
    result.folderSha256 = Sha256::hex(manifest);
    result.bytes = done;
    for (const auto& model : against) {
        if (model.folderSha256 == result.folderSha256) {
            result.listed = model;
            break;
        }
    }
    return result;
}

} // namespace haldimere::ModelCatalog
