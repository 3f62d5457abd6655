// The shared models folder, its complete releases, and the model-folder fingerprint: SHA-256 of
// the manifest "name sha256\n" over the folder's top-level model files in code point order.
#include "HaldimereCore/models/SharedModels.h"

#include "HaldimereCore/text/Hex.h"
#include "HaldimereCore/text/UnicodeText.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace haldimere {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t blockBytes = std::size_t{8} << 20;
constexpr std::array<std::string_view, 6> modelExtensions{".safetensors", ".json",  ".jinja",
                                                          ".txt",         ".model", ".tiktoken"};

[[noreturn]] void throwSystem(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::optional<fs::path> homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

bool isModelFileName(const std::string& name) {
    if (name.empty() || name.front() == '.') return false;
    return std::any_of(modelExtensions.begin(), modelExtensions.end(),
                       [&](std::string_view extension) { return name.ends_with(extension); });
}

void sortCanonically(std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    for (auto& name : names)
        keyed.emplace_back(UnicodeText::nfc(name), std::move(name));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    names.clear();
    for (auto& [key, name] : keyed)
        names.push_back(std::move(name));
}

struct DigestContext {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    DigestContext() {
        if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(context);
            throw std::runtime_error("SHA-256 is unavailable");
        }
    }
    ~DigestContext() { EVP_MD_CTX_free(context); }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;

    void update(const void* data, std::size_t size) { EVP_DigestUpdate(context, data, size); }
    std::string finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        return lowercaseHex(digest, length);
    }
};

} // namespace

namespace SharedModels {

std::optional<fs::path> root() {
    // An XDG_DATA_HOME that is not absolute is to be ignored.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        return fs::path(data) / "haldimere-group" / "Models";
    }
    if (auto home = homeFolder()) return *home / ".local" / "share" / "haldimere-group" / "Models";
    return std::nullopt;
}

std::optional<fs::path> folder(std::string_view id) {
    auto base = root();
    if (!base) return std::nullopt;
    return *base / id;
}

std::vector<std::string> installed() {
    const auto base = root();
    if (!base) return {};
    return installed(*base);
}

std::vector<std::string> installed(const std::filesystem::path& base) {
    // Every failure (no folder yet, a listing error midway) gives the empty list.
    try {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(base)) {
            std::string name = item.path().filename().string();
            std::error_code missing;
            if (fs::exists(base / name / ".complete", missing)) names.push_back(std::move(name));
        }
        sortCanonically(names);
        return names;
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace SharedModels

namespace ModelCatalog {

std::string fileSHA256(const fs::path& file, const std::function<void(std::int64_t)>& progress) {
    // Not blocking, so that a named pipe cannot hold the caller forever.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) throwSystem("Cannot open the file", file, errno);
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    DigestContext digest;
    const auto block = std::make_unique_for_overwrite<char[]>(blockBytes);
    std::int64_t count = 0;
    while (true) {
        // Fill the whole block so that progress comes once per 8 MiB, not once per short read.
        std::size_t filled = 0;
        while (filled < blockBytes) {
            const ssize_t got = ::read(descriptor, block.get() + filled, blockBytes - filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                throwSystem("Cannot read the file", file, errno);
            }
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
        if (filled == 0) break;
        digest.update(block.get(), filled);
        count += static_cast<std::int64_t>(filled);
        if (progress) progress(count);
        if (filled < blockBytes) break;
    }
    return digest.finish();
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
    sortCanonically(names);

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
    DigestContext digest;
    digest.update(manifest.data(), manifest.size());

    ModelCheck result;
    result.folderName = folder.filename().string();
    if (result.folderName.empty()) result.folderName = folder.parent_path().filename().string();
    result.folderSha256 = digest.finish();
    result.bytes = done;
    for (const auto& model : against) {
        if (model.folderSha256 == result.folderSha256) {
            result.listed = model;
            break;
        }
    }
    return result;
}

} // namespace ModelCatalog
} // namespace haldimere
