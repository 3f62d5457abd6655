// Reading a model folder's small files without blocking, links or unbounded memory.
#include "ModelRuntime/io/ModelFile.h"

#include "ModelRuntime/io/LoadError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace haldimere::runtime {

namespace {

// Thrown from the parser's callback; turned into the sentence below.
struct TooDeep {};

// The callback runs on each parse event and throws TooDeep past maxJsonDepth, which stops parsing
// at once. Any other parser exception becomes the "not valid JSON" sentence. The template serves
// both json and ordered_json.
template <typename Json>
Json parseWithDepthLimit(const std::string& text, const std::string& name) {
    try {
        return Json::parse(text, [](int depth, typename Json::parse_event_t, Json&) {
            if (depth > maxJsonDepth) throw TooDeep{};
            return true;
        });
    } catch (const TooDeep&) {
        throw LoadError("The model's " + name + " nests too deeply to be read.");
    } catch (const nlohmann::json::exception&) {
        throw LoadError("The model's " + name + " is not valid JSON.");
    }
}

} // namespace

int openModelFile(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // O_NOFOLLOW makes a link in the last path component fail with ELOOP. O_NONBLOCK keeps the
    // open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal device from becoming
    // the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP)
            throw LoadError("The model file " + name +
                            " is a symbolic link; the model folder must hold the file itself.");
        if (errno == ENOENT) throw LoadError("The model folder has no readable " + name + ".");
        throw LoadError("Cannot open the model file " + name + ": " + std::strerror(errno) + ".");
    }
    struct stat info {};
    // The descriptor is closed before throwing; only a descriptor to a regular file reaches the
    // caller.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw LoadError("The model file " + name + " is not a regular file.");
    }
    // Reads of a regular file never block; the flag was only for the open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string readModelFile(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const int fd = openModelFile(path);
    struct stat info {};
    // A file already over the limit fails before any buffer is allocated.
    if (::fstat(fd, &info) != 0 || static_cast<std::size_t>(info.st_size) > maxModelFileBytes) {
        ::close(fd);
        throw LoadError("The model file " + name + " is too large to be a model's " + name + ".");
    }
    // The size may change while reading; the limit holds whatever the file does.
    std::string data;
    // The buffer starts at the size fstat reports and grows below if the file turns out longer.
    data.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    while (true) {
        // At the limit, a one-byte probe decides: end of file means the file is exactly the limit
        // and is accepted, while anything more fails. Below the limit, the buffer doubles, at
        // least to 4096 and at most to the limit: 0 grows to 4096, then 8192.
        if (filled == data.size()) {
            if (data.size() >= maxModelFileBytes) {
                char probe = 0;
                if (::read(fd, &probe, 1) == 0) break;
                ::close(fd);
                throw LoadError("The model file " + name + " is too large to be a model's " + name +
                                ".");
            }
            data.resize(std::min(maxModelFileBytes, std::max<std::size_t>(4096, data.size() * 2)));
        }
        const ssize_t got = ::read(fd, data.data() + filled, data.size() - filled);
        // A read interrupted by a signal is retried.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            throw LoadError("Cannot read the model file " + name + ": " + std::strerror(error) +
                            ".");
        }
        // A zero return is end of file; the loop has no other normal exit except the probe at the
        // limit.
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // Shrinks to the bytes actually read, which covers a file that got shorter after fstat.
    data.resize(filled);
    return data;
}

nlohmann::json parseModelJson(const std::string& text, const std::string& fileName) {
    return parseWithDepthLimit<nlohmann::json>(text, fileName);
}

nlohmann::ordered_json parseOrderedModelJson(const std::string& text, const std::string& fileName) {
    return parseWithDepthLimit<nlohmann::ordered_json>(text, fileName);
}

} // namespace haldimere::runtime
