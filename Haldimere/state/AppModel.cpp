// The desktop program's application state: start-up, the matter and document actions, the model
// choice and loading, asking and the session-record export.
//
// The model moves through ModelState: any -> checking (loadModel) -> loading (fingerprint done)
// -> ready (runtime load done), or -> failed from any of them; a later loadModel() supersedes an
// earlier one, whose late progress and outcome are dropped.
#include "Haldimere/state/AppModel.h"

#include "Haldimere/state/DesktopPlatform.h"
#include "Haldimere/state/DetachedModelsLauncher.h"
#include "Haldimere/state/FileRecordWriter.h"
#include "Haldimere/state/ModelLoadError.h"
#include "HaldimereBridge/LocalGenerator.h"
#include "HaldimereBridge/LocalTokenizerLoader.h"
#include "HaldimereCore/models/SharedModels.h"
#include "HaldimereCore/records/RecordSigner.h"
#include "HaldimereCore/records/SessionRecord.h"
#include "HaldimereCore/text/UnicodeText.h"
#include "ModelRuntime/LanguageModel.h"

#include <QFile>
#include <QMetaObject>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>

#include <sys/resource.h>

#include <cerrno>

#ifndef HALDIMERE_VERSION
#define HALDIMERE_VERSION ""
#endif

// The catalog is compiled into this static library; a static library's resources are
// registered only when named, and the macro must be used outside any namespace.
static void registerCatalogResource() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(catalog);
        return true;
    }();
    (void)registered;
}

namespace haldimere::desktop {

namespace fs = std::filesystem;

// Whether the object still exists, for callbacks that may come after it is gone. The destructor
// clears `model` under the lock, so a holder of the lock that finds it set may post to it.
struct AppModel::Liveness {
    std::mutex mutex;
    AppModel* model = nullptr; // guarded by mutex
};

namespace {

// Thrown from a progress or token callback to stop work whose result nobody will take.
struct Superseded {};

constexpr auto progressInterval = std::chrono::milliseconds(100);
// How much lower background threads run than the main thread: enough for the main thread to win
// a core from the model's threads at once, not so much that other programs starve an answer.
constexpr int backgroundNiceness = 5;

std::vector<ListedModel> readCatalog(const QString& file) {
    QFile catalog(file);
    if (!catalog.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = catalog.readAll();
    try {
        return ModelCatalog::load(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    } catch (const std::exception&) {
        // A catalog that does not decode is an empty catalog; nothing is reported.
        return {};
    }
}

// A single path component that cannot leave the models folder.
bool isPlainComponent(const std::string& identifier) {
    return !identifier.empty() && identifier != "." && identifier != ".." &&
           identifier.find('/') == std::string::npos && identifier.find('\0') == std::string::npos;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

AppModel::AppModel(Options options, QObject* parent)
    : QObject(parent), liveness_(std::make_shared<Liveness>()) {
    liveness_->model = this;
    registerCatalogResource();
    // Reading files, fingerprinting, loading and answering may all run at once.
    pool_.setMaxThreadCount(std::max(4, QThread::idealThreadCount()));

    identity_ = options.identity ? *options.identity : CodeIdentity::current();
    appVersion_ = options.appVersion ? *options.appVersion : std::string(HALDIMERE_VERSION);
    if (appVersion_.empty()) appVersion_ = "0";

    sharedModels_ =
        options.sharedModels ? std::move(options.sharedModels) : std::function(SharedModels::root);
    installed_ = listInstalled();
    ramGB_ = options.ramGB ? *options.ramGB : DesktopPlatform::physicalMemoryGB();
    support_ = options.support ? *options.support : DesktopPlatform::supportFolder();
    listed_ =
        readCatalog(options.catalog.isEmpty() ? QStringLiteral(":/Models.json") : options.catalog);

    settings_ = options.settings ? std::move(options.settings)
                                 : std::make_shared<QSettings>("Haldimere", "Haldimere");
    launcher_ =
        options.launcher ? std::move(options.launcher) : std::make_shared<DetachedModelsLauncher>();
    recordWriter_ = options.recordWriter ? std::move(options.recordWriter)
                                         : std::make_shared<FileRecordWriter>();
    if (options.modelLoader) {
        modelLoader_ = std::move(options.modelLoader);
    } else {
        // The generator asks this object whether its answer is still wanted; it is only called
        // from work on the pool, which the destructor waits for.
        modelLoader_ = [this](const fs::path& folder, const std::string& modelName) {
            auto model = runtime::LanguageModel::load(folder, LocalTokenizerLoader());
            return std::make_shared<LocalGenerator>(std::move(model), modelName, std::nullopt,
                                                    [this] { return answerAbandoned(); });
        };
    }

    try {
        library_.emplace(MatterLibrary::openAt(support_));
        refreshMatters();
    } catch (const std::exception& error) {
        library_.reset();
        notice_ = error.what();
    }
    restoreModelChoice();
}

AppModel::~AppModel() {
    {
        std::lock_guard lock(liveness_->mutex);
        liveness_->model = nullptr;
    }
    closing_ = true;
    // A load cut short by quitting did not fail: its choice may load again at the next start.
    if (loadUnderWay_) {
        settings_->remove(modelLoadPendingKey);
        settings_->sync();
    }
    // Work still running holds `this`; it stops at its next report and its posted updates are
    // discarded with the object.
    pool_.waitForDone();
}

std::vector<Turn> AppModel::turns(const std::string& matterID) const {
    auto found = turns_.find(matterID);
    return found == turns_.end() ? std::vector<Turn>{} : found->second;
}

// Fields written by the views.

void AppModel::setSelected(std::optional<std::string> matterID) {
    if (selected_ == matterID) return;
    selected_ = std::move(matterID);
    emit selectedChanged();
}

void AppModel::setDocuments(std::vector<DocumentInfo> documents) {
    if (documents_ == documents) return;
    documents_ = std::move(documents);
    emit documentsChanged();
}

void AppModel::setNotice(std::optional<std::string> notice) {
    if (notice_ == notice) return;
    notice_ = std::move(notice);
    emit noticeChanged();
}

// Matters and documents.

std::optional<MatterStore> AppModel::store() const {
    if (!selected_ || !library_) return std::nullopt;
    try {
        return library_->open(*selected_);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void AppModel::refreshMatters() {
    std::vector<MatterInfo> listed;
    if (library_) {
        try {
            listed = library_->matters();
        } catch (const std::exception&) {
            listed.clear();
        }
    }
    const bool stillListed =
        selected_ && std::any_of(listed.begin(), listed.end(),
                                 [&](const MatterInfo& matter) { return matter.id == *selected_; });
    setMatters(std::move(listed));
    if (!stillListed) {
        setSelected(matters_.empty() ? std::nullopt : std::optional(matters_.front().id));
    }
    reloadDocuments();
}

void AppModel::reloadDocuments() {
    std::vector<DocumentInfo> listed;
    if (auto opened = store()) {
        try {
            listed = opened->documents();
        } catch (const std::exception&) {
            listed.clear();
        }
    }
    setDocuments(std::move(listed));
}

void AppModel::newMatter(const std::string& name) {
    const std::string trimmed(UnicodeText::trimmed(name));
    if (trimmed.empty() || !library_) return;
    std::string identifier;
    try {
        identifier = library_->create(trimmed).id();
    } catch (const std::exception&) {
        return;
    }
    refreshMatters();
    setSelected(identifier);
    reloadDocuments();
}

void AppModel::deleteMatter(const std::string& matterID) {
    if (library_) {
        try {
            library_->deleteMatter(matterID);
        } catch (const std::exception& error) {
            setNotice(error.what());
            return;
        }
    }
    // An answer about a deleted matter has no turn left to show it: it stops.
    if (asking_ && askingMatter_ == matterID) answerAbandoned_ = true;
    if (turns_.erase(matterID) > 0) emit turnsChanged(QString::fromStdString(matterID));
    if (selected_ == matterID) setSelected(std::nullopt);
    refreshMatters();
}

void AppModel::add(const std::vector<fs::path>& files) {
    auto opened = store();
    if (!opened) return;
    if (files.size() == 1) {
        setBusy("Reading " + files.front().filename().string() + "\u2026");
    } else {
        setBusy("Reading " + std::to_string(files.size()) + " files\u2026");
    }
    // The files go into the matter selected now, whatever is selected when they are read.
    auto target = std::make_shared<MatterStore>(std::move(*opened));
    runInBackground([this, files, target] {
        std::vector<std::string> notes;
        int duplicates = 0;
        for (const auto& file : files) {
            if (closing_) return;
            const bool accessed = DesktopPlatform::startAccess(file);
            try {
                IngestedDocument document = Ingest::read(file);
                if (target->add(document).outcome == MatterStore::AddResult::Outcome::alreadyHere) {
                    ++duplicates;
                }
                if (!document.pagesWithoutText.empty()) {
                    notes.push_back(document.name + ": " +
                                    std::to_string(document.pagesWithoutText.size()) +
                                    " page(s) have no text layer and were skipped.");
                }
            } catch (const std::exception& error) {
                notes.push_back(error.what());
            }
            if (accessed) DesktopPlatform::stopAccess(file);
        }
        onMainThread([this, notes = std::move(notes), duplicates]() mutable {
            setBusy(std::nullopt);
            reloadDocuments();
            if (duplicates == 1) {
                notes.push_back("One file was already in this matter.");
            } else if (duplicates > 1) {
                notes.push_back(std::to_string(duplicates) + " files were already in this matter.");
            }
            if (notes.empty()) {
                setNotice(std::nullopt);
                return;
            }
            std::string joined = notes.front();
            for (std::size_t i = 1; i < notes.size(); ++i)
                joined += "\n" + notes[i];
            setNotice(std::move(joined));
        });
    });
}

// The model.

std::vector<std::string> AppModel::listInstalled() const {
    auto root = sharedModels_();
    return root ? SharedModels::installed(*root) : std::vector<std::string>{};
}

QString AppModel::ModelChoice::pendingText() const {
    if (identifier) return "id:" + QString::fromStdString(*identifier);
    if (bookmark) return "bookmark:" + *bookmark;
    return "folder";
}

void AppModel::restoreModelChoice() {
    // A choice whose last load never succeeded (it failed, or the program died during it, as a
    // hostile folder can make it) is not loaded again unasked: the person chooses in the sheet.
    const QString pending = settings_->value(modelLoadPendingKey).toString();
    const auto triedBefore = [&](const ModelChoice& choice) {
        return !pending.isEmpty() && choice.pendingText() == pending;
    };
    const QVariant identifier = settings_->value(modelIDKey);
    if (identifier.typeId() == QMetaType::QString &&
        contains(installed_, identifier.toString().toStdString())) {
        if (!triedBefore({identifier.toString().toStdString(), std::nullopt})) {
            useInstalled(identifier.toString().toStdString());
            return;
        }
    }
    const QVariant bookmark = settings_->value(modelBookmarkKey);
    if (bookmark.typeId() == QMetaType::QString || bookmark.typeId() == QMetaType::QByteArray) {
        if (!triedBefore({std::nullopt, bookmark.toString()})) {
            restoreModel(bookmark.toString());
            return;
        }
    }
    // The recommendation is for a first start; after a load that went wrong, the person chooses.
    if (!pending.isEmpty()) return;
    if (auto choice = recommended(installed_)) useInstalled(*choice);
}

void AppModel::useInstalled(const std::string& identifier) {
    auto root = sharedModels_();
    // An identifier is one folder name inside the models folder, never a way out of it.
    if (!root || !isPlainComponent(identifier)) return;
    const fs::path folder = *root / identifier;
    setActiveModelID(identifier);
    loadModel(folder, {identifier, std::nullopt});
}

void AppModel::restoreModel(const QString& bookmark) {
    // A bookmark that no longer resolves loads nothing and shows nothing.
    if (auto folder = DesktopPlatform::resolveBookmark(bookmark))
        loadModel(*folder, {std::nullopt, bookmark});
}

void AppModel::chooseModel(const fs::path& folder) {
    std::optional<QString> bookmark = DesktopPlatform::bookmark(folder);
    setActiveModelID(std::nullopt);
    loadModel(folder, {std::nullopt, std::move(bookmark)});
}

void AppModel::rememberChoice(const ModelChoice& choice) {
    if (choice.identifier) {
        settings_->setValue(modelIDKey, QString::fromStdString(*choice.identifier));
        settings_->remove(modelBookmarkKey);
    } else {
        // A folder that could not be bookmarked leaves the earlier bookmark in place.
        if (choice.bookmark) settings_->setValue(modelBookmarkKey, *choice.bookmark);
        settings_->remove(modelIDKey);
    }
    settings_->remove(modelLoadPendingKey);
    settings_->sync();
}

void AppModel::forgetChoice(const ModelChoice& choice) {
    if (choice.identifier &&
        settings_->value(modelIDKey).toString() == QString::fromStdString(*choice.identifier)) {
        settings_->remove(modelIDKey);
    }
    if (choice.bookmark && settings_->value(modelBookmarkKey).toString() == *choice.bookmark) {
        settings_->remove(modelBookmarkKey);
    }
    settings_->sync();
}

std::optional<std::string>
AppModel::recommended(const std::optional<std::vector<std::string>>& identifiers) const {
    const long long cap = std::max(ramGB_, 8);
    std::vector<const ListedModel*> pool;
    for (const auto& entry : listed_) {
        if (identifiers && !contains(*identifiers, entry.id())) continue;
        if (entry.tier.value_or(0) > cap) continue;
        pool.push_back(&entry);
    }
    if (pool.empty()) return std::nullopt;

    // An absent bestFor counts as the largest integer.
    auto bestFor = [](const ListedModel* entry) -> long long {
        return entry->bestFor.value_or(INT_MAX);
    };
    const ListedModel* best = nullptr;
    for (const auto* entry : pool) {
        if (bestFor(entry) > cap) continue;
        if (!best || bestFor(entry) > bestFor(best)) best = entry;
    }
    if (best) return best->id();

    for (const auto* entry : pool) {
        if (entry->isDefault.value_or(false)) return entry->id();
    }
    const ListedModel* largest = pool.front();
    for (const auto* entry : pool) {
        if (entry->tier.value_or(0) > largest->tier.value_or(0)) largest = entry;
    }
    return largest->id();
}

void AppModel::refreshInstalled() {
    const std::vector<std::string> before = installed_;
    setInstalled(listInstalled());
    if (!model_.isNone()) return;
    for (const auto& identifier : installed_) {
        if (!contains(before, identifier)) {
            useInstalled(identifier);
            return;
        }
    }
}

void AppModel::loadModel(const fs::path& folder, ModelChoice choice) {
    const std::uint64_t number = ++latestLoad_;
    // Written to disk before the load starts, so that a load that kills the program is known
    // at the next start.
    settings_->setValue(modelLoadPendingKey, choice.pendingText());
    settings_->sync();
    loadUnderWay_ = true;
    if (modelFolder_) DesktopPlatform::stopAccess(*modelFolder_);
    generator_.reset();
    if (!DesktopPlatform::startAccess(folder)) {
        loadUnderWay_ = false;
        forgetChoice(choice);
        setModel(ModelState::failed(unreadableFolderText));
        return;
    }
    modelFolder_ = folder;
    setModel(ModelState::checking(0));

    runInBackground([this, folder, catalog = listed_, number, choice] {
        auto isCurrent = [this, number] { return !closing_ && latestLoad_ == number; };
        try {
            auto lastReport = std::chrono::steady_clock::now();
            ModelCheck check = ModelCatalog::check(folder, catalog, [&](double fraction) {
                if (!isCurrent()) throw Superseded{};
                const auto now = std::chrono::steady_clock::now();
                if (now - lastReport < progressInterval) return;
                lastReport = now;
                onMainThread([this, number, fraction] {
                    // Only a check still under way shows progress; a report that arrives after
                    // loading, ready or failed leaves them in place.
                    if (latestLoad_ == number && model_.isChecking()) {
                        setModel(ModelState::checking(fraction));
                    }
                });
            });
            if (check.bytes < 1) throw ModelLoadError(ModelLoadError::Case::notAModel);
            const std::string name = check.listed ? check.listed->name : check.folderName;
            onMainThread([this, number, name] {
                if (latestLoad_ == number) setModel(ModelState::loading(name));
            });
            std::shared_ptr<Generator> loaded = modelLoader_(folder, name);
            if (!isCurrent()) return;
            onMainThread(
                [this, number, choice, loaded = std::move(loaded), check = std::move(check)] {
                    if (latestLoad_ != number) return;
                    loadUnderWay_ = false;
                    rememberChoice(choice);
                    generator_ = loaded;
                    setModel(ModelState::ready(check));
                });
        } catch (const Superseded&) {
            return;
        } catch (...) {
            if (!isCurrent()) return;
            std::string message = ModelLoadError::describe(std::current_exception());
            onMainThread([this, number, choice, message = std::move(message)] {
                if (latestLoad_ != number) return;
                loadUnderWay_ = false;
                forgetChoice(choice);
                setModel(ModelState::failed(message));
            });
        }
    });
}

void AppModel::download(const std::string& identifier) {
    const std::string request = "haldimere-models://get/" + identifier;
    if (!QUrl(QString::fromStdString(request), QUrl::StrictMode).isValid()) return;
    // The launcher may answer on any thread, even after this object is gone.
    launcher_->open(request, [liveness = liveness_](const std::optional<std::string>& failure) {
        if (!failure) return;
        std::lock_guard lock(liveness->mutex);
        if (!liveness->model) return;
        AppModel* model = liveness->model;
        model->onMainThread([model, text = "Couldn't open Haldimere Models: " + *failure] {
            model->setNotice(text);
        });
    });
}

// Asking and export.

void AppModel::ask(const std::string& question) {
    if (!selected_) return;
    auto opened = store();
    if (!opened || !generator_ || asking_) return;
    const std::string trimmed(UnicodeText::trimmed(question));
    if (trimmed.empty()) return;

    const std::string matterID = *selected_;
    Turn turn;
    turn.id = MatterLibrary::newIdentifier();
    turn.question = trimmed;
    auto& list = turns_[matterID];
    list.push_back(std::move(turn));
    const std::size_t position = list.size() - 1;
    emit turnsChanged(QString::fromStdString(matterID));
    answerAbandoned_ = false;
    askingMatter_ = matterID;
    setAsking(true);

    // The question keeps the store and the generator it started with, whatever happens to the
    // selection or the model meanwhile.
    auto target = std::make_shared<MatterStore>(std::move(*opened));
    std::shared_ptr<Generator> generator = generator_;
    // Streamed text waits here for the main thread; one update at a time is queued, carrying
    // the latest text, so a fast model cannot flood the event loop.
    struct Stream {
        std::mutex mutex;
        std::string latest;  // guarded by mutex
        bool queued = false; // guarded by mutex
    };
    auto stream = std::make_shared<Stream>();

    runInBackground([this, target, generator, trimmed, matterID, position, stream] {
        auto onToken = [&](const std::string& text) {
            if (answerAbandoned()) throw Superseded{};
            std::lock_guard lock(stream->mutex);
            stream->latest = text;
            if (stream->queued) return;
            stream->queued = true;
            onMainThread([this, matterID, position, stream] {
                std::string latest;
                {
                    std::lock_guard lock(stream->mutex);
                    latest = stream->latest;
                    stream->queued = false;
                }
                updateTurn(matterID, position, [&](Turn& turn) { turn.streaming = latest; });
            });
        };
        try {
            Answer answer = target->ask(trimmed, *generator, onToken);
            onMainThread([this, matterID, position, answer = std::move(answer)] {
                updateTurn(matterID, position, [&](Turn& turn) { turn.answer = answer; });
                setAsking(false);
            });
        } catch (...) {
            if (closing_) return;
            std::string message;
            try {
                throw;
            } catch (const std::exception& error) {
                message = error.what();
            } catch (...) {
                message = "The question could not be answered.";
            }
            onMainThread([this, matterID, position, message = std::move(message)] {
                updateTurn(matterID, position, [&](Turn& turn) { turn.error = message; });
                setAsking(false);
            });
        }
    });
}

std::string AppModel::sessionRecordJSON() {
    auto opened = store();
    if (!opened) throw StoreError::noSuchMatter();
    // This platform has no secure element: every export signs with a key made for it alone.
    const SoftwareSigner signer = SoftwareSigner::generate();
    std::optional<ModelCheck> facts;
    if (model_.isReady()) facts = model_.check;
    SessionRecord record = sessionRecord(*opened, appVersion_, identity_, facts, signer);
    return record.json();
}

std::string AppModel::exportRecord(const std::filesystem::path& path) {
    // A place the writer will refuse gets no record, so the log gains no entry for it.
    recordWriter_->checkPlace(path);
    std::string json = sessionRecordJSON();
    recordWriter_->write(path, json);
    return json;
}

// Plumbing.

void AppModel::runInBackground(std::function<void()> work) {
    pool_.start([work = std::move(work)] {
        // Background work yields to the main thread when cores are scarce: this pool thread
        // takes a nice value a little above the one it inherited from the main thread, once,
        // and the model runtime's own threads inherit it when this thread starts them. It is
        // never lowered again (that would need privileges); these threads only do background
        // work.
        thread_local bool lowered = false;
        if (!lowered) {
            errno = 0;
            const int inherited = getpriority(PRIO_PROCESS, 0);
            if (errno == 0) {
                setpriority(PRIO_PROCESS, 0, std::min(inherited + backgroundNiceness, 19));
            }
            lowered = true;
        }
        work();
    });
}

void AppModel::onMainThread(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void AppModel::updateTurn(const std::string& matterID, std::size_t position,
                          const std::function<void(Turn&)>& change) {
    auto found = turns_.find(matterID);
    if (found == turns_.end() || position >= found->second.size()) return;
    change(found->second[position]);
    emit turnsChanged(QString::fromStdString(matterID));
}

void AppModel::setMatters(std::vector<MatterInfo> matters) {
    if (matters_ == matters) return;
    matters_ = std::move(matters);
    emit mattersChanged();
}

void AppModel::setModel(ModelState model) {
    if (model_ == model) return;
    model_ = std::move(model);
    emit modelChanged();
}

void AppModel::setBusy(std::optional<std::string> busy) {
    if (busy_ == busy) return;
    busy_ = std::move(busy);
    emit busyChanged();
}

void AppModel::setAsking(bool asking) {
    if (asking_ == asking) return;
    asking_ = asking;
    if (!asking) askingMatter_.reset();
    emit askingChanged();
}

void AppModel::setInstalled(std::vector<std::string> installed) {
    if (installed_ == installed) return;
    installed_ = std::move(installed);
    emit installedChanged();
}

void AppModel::setActiveModelID(std::optional<std::string> identifier) {
    if (activeModelID_ == identifier) return;
    activeModelID_ = std::move(identifier);
    emit activeModelIDChanged();
}

} // namespace haldimere::desktop
