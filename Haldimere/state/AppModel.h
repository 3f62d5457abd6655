// The desktop program's one state object: the matter library, the selected matter and its
// documents, every matter's questions and answers (in memory only), the local model's state,
// the import progress text and the notice. Views read its fields and call its actions, all on
// the main thread; every field announces its changes through a signal emitted there.
//
// Background work (reading added files, fingerprinting and loading a model, answering) runs on
// the object's own thread pool and hands every write back to the main thread. The destructor
// asks running work to stop where it can and waits for it.
#pragma once

#include "Haldimere/state/ModelState.h"
#include "Haldimere/state/ModelsLauncher.h"
#include "Haldimere/state/RecordWriter.h"
#include "Haldimere/state/Turn.h"
#include "HaldimereCore/answering/Answerer.h"
#include "HaldimereCore/models/ModelCatalog.h"
#include "HaldimereCore/records/CodeIdentity.h"
#include "HaldimereCore/store/MatterLibrary.h"
#include "HaldimereCore/store/MatterStore.h"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace haldimere::desktop {

class AppModel : public QObject {
    Q_OBJECT

  public:
    // Loads a model folder away from the main thread and returns its generator, named
    // `modelName`; throws the runtime's error. The default loads it with the local runtime.
    using ModelLoader = std::function<std::shared_ptr<Generator>(
        const std::filesystem::path& folder, const std::string& modelName)>;

    // Where the state comes from. Every field left empty takes the real program's value, so
    // the program passes nothing and tests pass temporary folders and doubles.
    struct Options {
        // The support folder: the library's root and the home of the signing key.
        // Default: $XDG_DATA_HOME/Haldimere (~/.local/share/Haldimere).
        std::optional<std::filesystem::path> support;
        // The shared models folder, worked out anew on each use; none when unavailable.
        // Default: SharedModels::root().
        std::function<std::optional<std::filesystem::path>()> sharedModels;
        // Holds `modelID` and `modelBookmark`. Default: QSettings("Haldimere", "Haldimere").
        std::shared_ptr<QSettings> settings;
        // The catalog file, read at start-up. Default: the compiled-in ":/Models.json".
        QString catalog;
        // Physical memory in whole GiB. Default: read from the system.
        std::optional<int> ramGB;
        // Default: CodeIdentity::current().
        std::optional<CodeIdentity> identity;
        // Default: the build's version.
        std::optional<std::string> appVersion;
        // Starts the downloader. Default: a DetachedModelsLauncher.
        std::shared_ptr<ModelsLauncher> launcher;
        // Writes an exported record to the chosen file. Default: a FileRecordWriter.
        std::shared_ptr<RecordWriter> recordWriter;
        // Default: the local runtime with LocalTokenizerLoader and LocalGenerator.
        ModelLoader modelLoader;
    };

    // Builds the state and runs the start-up sequence: opens the library, lists the matters,
    // restores the model choice. Never fails: failures land in notice() or leave a field empty.
    explicit AppModel(Options options = {}, QObject* parent = nullptr);
    ~AppModel() override;

    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // Observed fields, each announced by the signal of the same name with "Changed".
    const std::vector<MatterInfo>& matters() const { return matters_; }
    const std::optional<std::string>& selected() const { return selected_; }
    const std::vector<DocumentInfo>& documents() const { return documents_; }
    const std::map<std::string, std::vector<Turn>>& turns() const { return turns_; }
    // One matter's turns in the order asked; empty when it has none.
    std::vector<Turn> turns(const std::string& matterID) const;
    const ModelState& model() const { return model_; }
    const std::optional<std::string>& busy() const { return busy_; }
    const std::optional<std::string>& notice() const { return notice_; }
    bool asking() const { return asking_; }
    const std::vector<std::string>& installed() const { return installed_; }
    const std::optional<std::string>& activeModelID() const { return activeModelID_; }

    // Fixed at start-up.
    const CodeIdentity& identity() const { return identity_; }
    const std::string& appVersion() const { return appVersion_; }
    const std::filesystem::path& support() const { return support_; }
    const std::vector<ListedModel>& listed() const { return listed_; }
    int ramGB() const { return ramGB_; }
    // The matter library; nullptr when it could not be opened. The sidebar renames through it
    // and then calls refreshMatters().
    MatterLibrary* library() { return library_ ? &*library_ : nullptr; }

    // Written by the views: the sidebar's selection, the documents panel and the sidebar
    // rewriting the document list, the notice bar's close button.
    void setSelected(std::optional<std::string> matterID);
    void setDocuments(std::vector<DocumentInfo> documents);
    void setNotice(std::optional<std::string> notice);

    // A new store on the selected matter, with its own connection; none when nothing is
    // selected, there is no library or the matter cannot be opened. Nothing caches it.
    std::optional<MatterStore> store() const;

    // Re-reads the matter list, keeps a selection that is still listed (else selects the first
    // matter) and reloads the selected matter's documents.
    void refreshMatters();
    // documents = the selected matter's documents, or empty when none can be listed.
    void reloadDocuments();

    // Matters and documents.
    // Creates a matter under the trimmed name and selects it; an empty name or a failure does
    // nothing.
    void newMatter(const std::string& name);
    // Deletes the matter and its turns; a failure goes to notice().
    void deleteMatter(const std::string& matterID);
    // Reads and stores the files in the selected matter in the background; busy() shows the
    // progress text, notice() what could not be added.
    void add(const std::vector<std::filesystem::path>& files);

    // The model.
    // Uses an installed shared model by its catalog identifier; the choice is remembered once
    // the model has loaded.
    void useInstalled(const std::string& identifier);
    // Uses a folder that the user picked; it is remembered once the model has loaded.
    void chooseModel(const std::filesystem::path& folder);
    // The catalog model recommended for this computer's memory among `identifiers` (the whole
    // catalog when none).
    std::optional<std::string>
    recommended(const std::optional<std::vector<std::string>>& identifiers) const;
    // Re-reads the installed models; loads a newly installed one when no model is chosen yet.
    void refreshInstalled();
    // Asks the launcher to start Haldimere Models with the install request for the model.
    void download(const std::string& identifier);

    // Asking and export.
    // Asks the question about the selected matter with the ready model; does nothing unless a
    // matter is selected, its store opens, a model is ready, no question is running and the
    // trimmed question is not empty.
    void ask(const std::string& question);
    // The signed session record of the selected matter, pretty-printed JSON. Logs the export.
    // Throws StoreError::noSuchMatter without a matter, and the store's or signer's errors.
    std::string sessionRecordJSON();
    // Builds the record (logging the export) and writes it to `path`, the file the person has
    // just chosen; returns the bytes written. A place the writer refuses outright is refused
    // first, with nothing built or logged. Throws RecordWriteError for a refused place or a
    // failed write (the record was then logged), else what sessionRecordJSON() throws.
    std::string exportRecord(const std::filesystem::path& path);

    // The settings keys. A choice is remembered under modelID or modelBookmark only once its
    // load has succeeded; modelLoadPendingKey names the choice of a load that began and has not
    // succeeded (it failed, or the program died during it), which start-up never loads unasked.
    static constexpr const char* modelIDKey = "modelID";
    static constexpr const char* modelBookmarkKey = "modelBookmark";
    static constexpr const char* modelLoadPendingKey = "modelLoadPending";
    // The text of a folder that cannot be read.
    static constexpr const char* unreadableFolderText =
        "Haldimere can't open that folder. Choose it again.";

  signals:
    void mattersChanged();
    void selectedChanged();
    void documentsChanged();
    // Any change to the turns of the matter `matterID` (a turn added, streamed, answered,
    // failed, or the matter's turns removed).
    void turnsChanged(const QString& matterID);
    void modelChanged();
    void busyChanged();
    void noticeChanged();
    void askingChanged();
    void installedChanged();
    void activeModelIDChanged();

  private:
    // Tests and benchmarks put the state into chosen cases through this class of their own.
    friend class AppModelTestAccess;
    struct Liveness;

    // What a load remembers once it succeeds: an installed model's identifier, or a picked
    // folder's bookmark (none when the folder could not be bookmarked).
    struct ModelChoice {
        std::optional<std::string> identifier;
        std::optional<QString> bookmark;
        // The text stored under modelLoadPendingKey while this choice loads.
        QString pendingText() const;
    };

    void restoreModelChoice();
    void restoreModel(const QString& bookmark);
    void loadModel(const std::filesystem::path& folder, ModelChoice choice);
    // Writes the choice of the load that just succeeded into the settings.
    void rememberChoice(const ModelChoice& choice);
    // Forgets a remembered choice equal to that of the load that just failed.
    void forgetChoice(const ModelChoice& choice);
    // Whether an answer being generated should stop: the program is closing or its matter is
    // gone. Asked by the model runtime between its steps.
    bool answerAbandoned() const { return closing_ || answerAbandoned_; }
    std::vector<std::string> listInstalled() const;
    // Runs `work` on the object's thread pool, below the main thread's priority.
    void runInBackground(std::function<void()> work);
    // Runs `work` on the main thread after the events already queued there.
    void onMainThread(std::function<void()> work);
    // Changes one turn found by its matter and position; nothing when the matter's turns are
    // gone (the matter was deleted meanwhile).
    void updateTurn(const std::string& matterID, std::size_t position,
                    const std::function<void(Turn&)>& change);

    void setMatters(std::vector<MatterInfo> matters);
    void setModel(ModelState model);
    void setBusy(std::optional<std::string> busy);
    void setAsking(bool asking);
    void setInstalled(std::vector<std::string> installed);
    void setActiveModelID(std::optional<std::string> identifier);

    std::vector<MatterInfo> matters_;
    std::optional<std::string> selected_;
    std::vector<DocumentInfo> documents_;
    std::map<std::string, std::vector<Turn>> turns_;
    ModelState model_;
    std::optional<std::string> busy_;
    std::optional<std::string> notice_;
    bool asking_ = false;
    CodeIdentity identity_;
    std::string appVersion_;
    std::optional<MatterLibrary> library_;
    std::shared_ptr<Generator> generator_;
    std::optional<std::filesystem::path> modelFolder_;
    std::filesystem::path support_;
    std::vector<ListedModel> listed_;
    std::vector<std::string> installed_;
    std::optional<std::string> activeModelID_;
    int ramGB_ = 0;

    std::function<std::optional<std::filesystem::path>()> sharedModels_;
    std::shared_ptr<QSettings> settings_;
    std::shared_ptr<ModelsLauncher> launcher_;
    std::shared_ptr<RecordWriter> recordWriter_;
    ModelLoader modelLoader_;
    // Counts loadModel() calls; a load whose number is no longer the latest stops at its next
    // progress report and drops its outcome.
    std::atomic<std::uint64_t> latestLoad_{0};
    // Set by the destructor; running work stops where it reports progress.
    std::atomic<bool> closing_{false};
    // Set when the matter of the running question is deleted; cleared when a question starts.
    std::atomic<bool> answerAbandoned_{false};
    std::optional<std::string> askingMatter_;
    // Whether the latest load is still under way (its pending mark is then the program's own,
    // not that of a load that failed).
    bool loadUnderWay_ = false;
    // Lets a launcher's late completion find out whether this object still exists.
    std::shared_ptr<Liveness> liveness_;
    QThreadPool pool_;
};

} // namespace haldimere::desktop
