// Helpers of the application state's tests.
#include "AppModelTesting.h"

#include "HaldimereCore/models/SharedModels.h"
#include "PdfBytes.h"

#include <QTest>

#include <chrono>
#include <fstream>

namespace haldimere::desktop::testing {

namespace fs = std::filesystem;

// Sets the flag under the lock and wakes every thread waiting in wait() or waitForArrivals();
// threads that reach wait() later see open_ already true and return at once.
void Gate::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
}

// Counts the arrival and notifies before sleeping, so a test blocked in waitForArrivals wakes as
// soon as its count is reached; the predicate form of wait_for returns the flag's last value,
// false only when 60 seconds pass with the gate still shut.
bool Gate::wait() {
    std::unique_lock lock(mutex_);
    ++arrivals_;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
}

// Shares the condition variable with wait(), which notifies on each arrival; waitForArrivals(2)
// returns true once two workers have entered wait(), whether or not the gate is open.
bool Gate::waitForArrivals(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return arrivals_ >= count; });
}

ScriptedGenerator::ScriptedGenerator(std::string name, Script script)
    : name_(std::move(name)), script_(std::move(script)) {}

std::string ScriptedGenerator::generate(const std::string& system, const std::string& user,
                                        int maxTokens, const TokenCallback& onToken) {
    // A given script handles the whole call; otherwise the prefix "Rep" streams before the full
    // "Reply", so a test sees the streamed text grow before the result.
    if (script_) return script_(system, user, maxTokens, onToken);
    onToken("Rep");
    onToken("Reply");
    return "Reply";
}

RecordingLauncher::~RecordingLauncher() {
    // Joins each answering thread, so no completion is still running once the launcher is gone.
    for (auto& answer : answers_)
        answer.join();
}

void RecordingLauncher::open(const std::string& url, Completion completion) {
    urls.push_back(url);
    // The completion runs on its own thread with failure copied at the time of the request, so
    // changing failure later affects only later requests.
    answers_.emplace_back(
        [completion = std::move(completion), failure = failure] { completion(failure); });
}

World::World()
    : support(folder.path() / "support"), models(folder.path() / "group" / "Models"),
      settingsFile(folder.path() / "settings.ini"), catalogFile(folder.path() / "Models.json"),
      launcher(std::make_shared<RecordingLauncher>()) {
    // The catalog starts as an empty JSON array, so an AppModel built from options() reads a
    // catalog with no entries.
    writeFile(catalogFile, "[]");
    loader = [](const fs::path&, const std::string& name) -> std::shared_ptr<Generator> {
        return std::make_shared<ScriptedGenerator>(name);
    };
}

AppModel::Options World::options() {
    AppModel::Options options;
    options.support = support;
    // Captures this and reads sharedModelsAvailable on every call, so a test can change it after
    // building the options; the World must outlive the AppModel that uses them.
    options.sharedModels = [this]() -> std::optional<fs::path> {
        if (!sharedModelsAvailable) return std::nullopt;
        return models;
    };
    // Each settings() call opens a new QSettings over the same ini file, so the test and the
    // AppModel share one file.
    options.settings = settings();
    options.catalog = QString::fromStdString(catalogFile.string());
    options.ramGB = ramGB;
    options.identity = CodeIdentity::identity(std::nullopt, std::nullopt, {});
    options.appVersion = "1.2.3";
    options.launcher = launcher;
    options.modelLoader = loader;
    return options;
}

std::shared_ptr<QSettings> World::settings() const {
    return std::make_shared<QSettings>(QString::fromStdString(settingsFile.string()),
                                       QSettings::IniFormat);
}

void World::writeCatalog(const std::vector<ListedModel>& entries) {
    writeFile(catalogFile, nlohmann::json(entries).dump());
}

fs::path World::writeModel(const std::string& name, const std::string& content) {
    // Placed under picked/, outside the shared models folder, and given no .complete file, unlike
    // installModel.
    const fs::path model = folder.path() / "picked" / name;
    fs::create_directories(model);
    writeFile(model / "config.json", R"({"model_type": "llama"})");
    writeFile(model / "model.safetensors", content);
    return model;
}

fs::path World::installModel(const std::string& identifier, const std::string& content) {
    const fs::path model = models / identifier;
    fs::create_directories(model);
    writeFile(model / "config.json", R"({"model_type": "llama"})");
    writeFile(model / "model.safetensors", content);
    writeFile(model / ".complete", "");
    return model;
}

ListedModel World::entryFor(const fs::path& folder, const std::string& identifier,
                            const std::string& name) {
    // Runs the catalog's own check on the folder, so the entry's folderSha256 and bytes equal what
    // that check gives for it; progress reports are discarded.
    const ModelCheck check = ModelCatalog::check(folder, {}, [](double) {});
    ListedModel entry(name, "MIT", check.folderSha256, check.bytes);
    entry._id = identifier;
    return entry;
}

bool waitUntil(const std::function<bool()>& condition) {
    // qWaitFor keeps processing events between polls, so queued signals reach the AppModel while
    // waiting; 60000 ms matches Gate's limit.
    return QTest::qWaitFor(condition, 60000);
}

fs::path writeFile(const fs::path& path, const std::string& bytes) {
    // Missing parent folders are created first; the temporary ofstream is flushed and closed when
    // the statement ends.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string pdfWithText(const std::string& text) {
    // Draws the text in font F1 at 12 points; the text goes inside the PDF string as given, with
    // no escaping.
    const std::string stream = "BT /F1 12 Tf 20 150 Td (" + text + ") Tj ET";
    // Objects 1 to 5 in order: catalog, page tree, one 300 by 200 page, its content stream whose
    // Length is the stream's byte count, and a Helvetica font; references such as 4 0 R depend on
    // this order, since pdfFromObjects numbers objects by position.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    };
    return haldimere::testing::pdfFromObjects(objects);
}

} // namespace haldimere::desktop::testing
