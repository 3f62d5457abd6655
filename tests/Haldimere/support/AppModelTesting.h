// Helpers of the application state's tests: a scratch world (support folder, shared models
// folder, settings file, catalog) for an AppModel, a scripted generator, a launcher double, and
// model folders that fingerprint without being real models.
#pragma once

#include "../../ModelRuntime/support/TestFiles.h"

#include "Haldimere/state/AppModel.h"
#include "Haldimere/state/ModelsLauncher.h"
#include "HaldimereCore/answering/Answerer.h"
#include "HaldimereCore/models/ModelCatalog.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace haldimere::desktop::testing {

using runtime::testing::TempFolder;

// A door that worker threads wait at until the test opens it.
class Gate {
  public:
    void open();
    // Waits until open; false after 60 seconds, so a broken test fails instead of hanging.
    bool wait();
    // Waits until `count` threads are waiting at the gate.
    bool waitForArrivals(int count);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false; // guarded by mutex_
    int arrivals_ = 0;  // guarded by mutex_
};

// A Generator whose every call runs `script`; by default it streams "Reply" in two pieces
// and returns it.
class ScriptedGenerator : public Generator {
  public:
    using Script = std::function<std::string(const std::string& system, const std::string& user,
                                             int maxTokens, const TokenCallback& onToken)>;

    explicit ScriptedGenerator(std::string name = "Scripted", Script script = {});

    std::string modelName() const override { return name_; }
    std::string generate(const std::string& system, const std::string& user, int maxTokens,
                         const TokenCallback& onToken) override;

  private:
    std::string name_;
    Script script_;
};

// Records the requests and answers each on a thread of its own, as a broker would.
class RecordingLauncher : public ModelsLauncher {
  public:
    ~RecordingLauncher() override;
    void open(const std::string& url, Completion completion) override;

    std::optional<std::string> failure; // the reason to report; none reports success
    std::vector<std::string> urls;

  private:
    std::vector<std::thread> answers_;
};

// A scratch world for one AppModel. Models are loaded by `loader`, which by default gives a
// ScriptedGenerator named after the model.
struct World {
    World();

    TempFolder folder;
    std::filesystem::path support;
    std::filesystem::path models; // the shared models folder
    std::filesystem::path settingsFile;
    std::filesystem::path catalogFile; // "[]" until a test writes another catalog
    std::shared_ptr<RecordingLauncher> launcher;
    AppModel::ModelLoader loader;
    bool sharedModelsAvailable = true;
    int ramGB = 16;

    AppModel::Options options();
    std::shared_ptr<QSettings> settings() const;
    void writeCatalog(const std::vector<ListedModel>& entries);

    // A folder of files that the fingerprint counts (config.json and model.safetensors filled
    // with `content`); marked complete when it is in the shared models folder.
    std::filesystem::path writeModel(const std::string& name,
                                     const std::string& content = "weights");
    std::filesystem::path installModel(const std::string& identifier,
                                       const std::string& content = "weights");
    // A catalog entry matching the folder's fingerprint.
    static ListedModel entryFor(const std::filesystem::path& folder, const std::string& identifier,
                                const std::string& name);
};

// Spins the event loop until `condition` holds; false after 60 seconds.
bool waitUntil(const std::function<bool()>& condition);

// Writes a file and returns its path.
std::filesystem::path writeFile(const std::filesystem::path& path, const std::string& bytes);

// A one-page PDF whose text is `text` (printable ASCII only).
std::string pdfWithText(const std::string& text);

} // namespace haldimere::desktop::testing
