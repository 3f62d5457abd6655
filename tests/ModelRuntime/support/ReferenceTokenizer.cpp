// Runs tests/reference/tokenize.js through a pipe and parses what it prints.
#include "ReferenceTokenizer.h"

#include <cstdio>
#include <string>

namespace haldimere::runtime::testing {
namespace {

const std::filesystem::path referenceFolder =
    std::filesystem::path(HALDIMERE_SOURCE_DIR) / "tests" / "reference";

// Wraps the path in single quotes for the shell and turns each quote inside it into '\'' (close,
// escaped quote, reopen), so a path with spaces or quotes reaches node as one argument.
std::string quoted(const std::filesystem::path& path) {
    std::string out = "'";
    for (const char c : path.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

bool referenceTokenizerAvailable() {
    return std::filesystem::exists(referenceFolder / "node_modules" / "@anush008" / "tokenizers");
}

// Each failure comes back as a null JSON value: node not starting, a nonzero exit, or output that
// is not JSON, because parse is called with exceptions turned off.
nlohmann::json referenceTokenization(const std::filesystem::path& tokenizerJson,
                                     const std::filesystem::path& corpusJson) {
    const std::string command = "node " + quoted(referenceFolder / "tokenize.js") + " " +
                                quoted(tokenizerJson) + " " + quoted(corpusJson);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return nullptr;
    std::string output;
    char buffer[65536];
    // Reads the whole output in 64 KiB chunks before pclose waits for the process.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    if (pclose(pipe) != 0) return nullptr;
    return nlohmann::json::parse(output, nullptr, false);
}

} // namespace haldimere::runtime::testing
