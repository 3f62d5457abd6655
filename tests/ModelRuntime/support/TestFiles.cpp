// Temporary folders and file builders shared by the runtime's tests.
#include "TestFiles.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace haldimere::runtime::testing {

std::filesystem::path storiesModelFolder() {
    return std::filesystem::path(HALDIMERE_TEST_DATA_DIR) / "models" / "stories260K";
}

std::filesystem::path storiesExpectedFile() {
    return std::filesystem::path(HALDIMERE_TEST_DATA_DIR) / "models" / "stories260K.expected.json";
}

// The name joins the process id with a counter shared by every TempFolder in the process, so
// neither parallel processes nor two folders in one test share a path; a leftover folder of the
// same name is cleared first.
TempFolder::TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("haldimere-runtime-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

// Removal errors are ignored so the destructor never throws.
TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Truncates any existing file; the stream state is checked after the write, so failing to open and
// failing to write both throw.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!stream) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw std::runtime_error("cannot read " + path.string());
    std::stringstream buffer;
    buffer << stream.rdbuf();
    return buffer.str();
}

// For example, depth 2 with listKey "decoders" gives {"type": "Sequence", "decoders": [{"type":
// "Sequence", "decoders": [innermost]}]}, and the closing brackets follow in reverse order.
std::string nestedSequence(const std::string& listKey, const std::string& innermost, int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += R"({"type": "Sequence", ")" + listKey + R"(": [)";
    text += innermost;
    for (int i = 0; i < depth; ++i)
        text += "]}";
    return text;
}

std::string safetensorsBytes(const std::string& header, const std::string& data) {
    // The header length goes into the first 8 bytes, least significant first: a 300-byte header
    // gives 0x2c, 0x01, then six zero bytes.
    std::string bytes(8, '\0');
    uint64_t length = header.size();
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return bytes + header + data;
}

} // namespace haldimere::runtime::testing
