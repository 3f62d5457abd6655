// Runs tests/reference/render.js on a request file and reads back its JSON answer.
#include "ReferenceRenderer.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace haldimere::test {

// Writes the template and all contexts into one JSON request file, feeds that file to render.js on
// standard input, and turns the JSON array the script prints into one ReferenceRender per context,
// in the same order.
std::vector<ReferenceRender> renderWithReference(const std::string& templateSource,
                                                 const nlohmann::ordered_json& contexts) {
    const std::filesystem::path folder =
        std::filesystem::path(HALDIMERE_SOURCE_DIR) / "tests" / "reference";
    // Checking for the installed package first turns a missing install into a clear message
    // instead of a module error from Node.js.
    if (!std::filesystem::is_directory(folder / "node_modules" / "@huggingface" / "jinja"))
        throw std::runtime_error("The reference packages are missing: run scripts/install-deps.");

    std::string requestPath =
        (std::filesystem::temp_directory_path() / "haldimere-template-XXXXXX").string();
    // mkstemp replaces the trailing XXXXXX in place and creates the file, so parallel test
    // processes get distinct names; the descriptor is closed because the request is written again
    // below through a stream.
    const int fd = mkstemp(requestPath.data());
    if (fd < 0) throw std::runtime_error("Cannot create a temporary file.");
    close(fd);
    // The destructor deletes the request file whenever the function leaves, including through any
    // of the throws below.
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove(path); }
    } remove{requestPath};
    {
        nlohmann::ordered_json request = {{"template", templateSource}, {"contexts", contexts}};
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before node opens the file.
        std::ofstream(requestPath, std::ios::binary) << request.dump();
    }

    const std::string command =
        "node '" + (folder / "render.js").string() + "' < '" + requestPath + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("Cannot run node.");
    std::string answer;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        answer.append(buffer.data(), n);
    // A nonzero exit throws, and whatever the script printed becomes part of the failure message.
    if (pclose(pipe) != 0) throw std::runtime_error("The reference renderer failed: " + answer);

    std::vector<ReferenceRender> results;
    for (const auto& item : nlohmann::ordered_json::parse(answer)) {
        ReferenceRender r;
        // An item with "output" is a successful render; otherwise output stays empty and the
        // item's "error" text is kept, or "" when it has none.
        if (item.contains("output"))
            r.output = item["output"].get<std::string>();
        else
            r.error = item.value("error", "");
        results.push_back(std::move(r));
    }
    // Callers index the results by conversation, so the count must equal the number of contexts.
    if (results.size() != contexts.size())
        throw std::runtime_error("The reference renderer gave too few results.");
    return results;
}

} // namespace haldimere::test
