// The model-folder fingerprint: SHA-256 of the manifest "name sha256\n" over the folder's
// top-level model files in code point order, each file streamed in blocks of 8 MiB.
#include "HaldimereCore/models/ModelFingerprint.h"

#include "HaldimereCore/crypto/Sha256.h"
#include "HaldimereCore/text/UnicodeText.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The names of the items directly inside an open folder, "." and ".." left out.
std::vector<std::string> listNames(const FolderHandle& folder, const fs::path& shown) {
    const int copy = ::dup(folder.descriptor());
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!listing) {
        const int error = errno;
        if (copy >= 0) ::close(copy);
        throw fs::filesystem_error("Cannot list the folder", shown,
                                   std::error_code(error, std::generic_category()));
    }
    ::rewinddir(listing);
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0)
        throw fs::filesystem_error("Cannot list the folder", shown,
                                   std::error_code(error, std::generic_category()));
    return names;
}

} // namespace

std::string fileSHA256(const FolderFile& file, const std::function<void(std::int64_t)>& progress) {
    ::posix_fadvise(file.descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 digest;
    const auto block = std::make_unique_for_overwrite<char[]>(blockBytes);
    std::int64_t count = 0;
    while (true) {
        // A whole block per read, so that progress comes once per 8 MiB, not per short read.
        const std::size_t filled = file.readAt(block.get(), blockBytes, count);
        if (filled == 0) break;
        digest.update(block.get(), filled);
        count += static_cast<std::int64_t>(filled);
        if (progress) progress(count);
        if (filled < blockBytes) break;
    }
    return digest.finishHex();
}

std::string fileSHA256(const fs::path& file, const std::function<void(std::int64_t)>& progress) {
    return fileSHA256(FolderFile::open(file), progress);
}

ModelCheck check(const fs::path& folder, const std::vector<ListedModel>& against,
                 const std::function<void(double)>& progress) {
    return check(FolderHandle::open(folder, FolderHandle::Links::follow), folder, against,
                 progress);
}

ModelCheck check(const FolderHandle& opened, const fs::path& folder,
                 const std::vector<ListedModel>& against,
                 const std::function<void(double)>& progress) {
    // Every item is looked at through the open folder, without following links: what is
    // listed, sized and hashed is the folder's own item.
    std::vector<std::string> names;
    for (std::string& name : listNames(opened, folder)) {
        if (isModelFileName(name)) names.push_back(std::move(name));
    }
    UnicodeText::sortCanonically(names);

    std::vector<std::string> kept;
    std::vector<std::int64_t> sizes;
    std::int64_t total = 0;
    for (auto& name : names) {
        struct stat info {};
        if (::fstatat(opened.descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            throw fs::filesystem_error("Cannot read the file's attributes", folder / name,
                                       std::error_code(errno, std::generic_category()));
        // A sub-folder whose name happens to end like a model file is never looked into; a
        // link or a pipe under a model file's name is refused.
        if (S_ISDIR(info.st_mode)) continue;
        if (!S_ISREG(info.st_mode)) throw ModelFileRefused::notRegular(folder / name);
        sizes.push_back(static_cast<std::int64_t>(info.st_size));
        total += sizes.back();
        kept.push_back(std::move(name));
    }
    names = std::move(kept);
    const double denominator = static_cast<double>(std::max<std::int64_t>(total, 1));

    std::int64_t done = 0;
    std::string manifest;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const FolderFile file = FolderFile::open(opened.descriptor(), names[i], folder / names[i]);
        const std::string hash = fileSHA256(file, [&](std::int64_t read) {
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
