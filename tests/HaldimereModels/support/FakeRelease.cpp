// The tests' made-up release and scratch folders.
#include "FakeRelease.h"

#include "HaldimereCore/models/SharedModels.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace haldimere::downloader::testing {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "haldimere-models-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so pattern holds the created
    // folder's name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ignored);
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // When the file cannot be opened, copying its empty buffer writes nothing and the result is
    // the empty text.
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

namespace {

std::string weights(std::size_t bytes) {
    // A fixed seed makes the weights, and so their SHA-256, the same on every run.
    std::mt19937 random(7);
    std::string text(bytes, '\0');
    for (auto& c : text)
        c = static_cast<char>(random() & 0xff);
    return text;
}

} // namespace

FakeRelease::FakeRelease()
    : FakeRelease({{"config.json", R"({"model_type":"llama","hidden_size":8})"},
                   {"tokenizer.json", R"({"version":"1.0","model":{"type":"BPE"}})"},
                   {"model.safetensors", weights(300 * 1024)},
                   {"chat_template.jinja", "{{ messages }}"}}) {}

FakeRelease::FakeRelease(const std::vector<std::pair<std::string, std::string>>& contents,
                         std::string id)
    : files(contents) {
    // The staging folder lives only for this constructor: files are written there to be
    // fingerprinted, then deleted, while their content stays in `files` for serving.
    ScratchFolder staging;
    std::vector<ModelFile> list;
    std::int64_t total = 0;
    for (const auto& [name, content] : files) {
        writeFile(staging.path() / name, content);
        ModelFile file;
        file.path = name;
        file.sha256 = ModelCatalog::fileSHA256(staging.path() / name, nullptr);
        file.bytes = static_cast<std::int64_t>(content.size());
        total += file.bytes;
        list.push_back(file);
    }
    // The folder fingerprint comes from ModelCatalog::check over the same staging files, and total
    // is the sum of the file sizes.
    const ModelCheck check = ModelCatalog::check(staging.path(), {}, nullptr);
    model = ListedModel("Tiny Test Model", "Test licence", check.folderSha256, total);
    model._id = std::move(id);
    model.maker = "Haldimere tests";
    model.repo = "test-owner/tiny";
    model.revision = "main";
    model.files = list;
}

std::string FakeRelease::serverPath(const std::string& file) const {
    // For the default release, "config.json" maps to "/test-owner/tiny/resolve/main/config.json".
    return "/" + *model.repo + "/resolve/" + *model.revision + "/" + file;
}

void FakeRelease::serveOn(LocalHttpServer& server) const {
    for (const auto& [name, content] : files)
        server.serve(serverPath(name), content);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value)
    : name_(std::move(name)) {
    // previous_ stays empty when the variable was unset, so the destructor then removes it instead
    // of restoring a value.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

} // namespace haldimere::downloader::testing
