// The desktop program's application state. (Interface first; the behaviour follows.)
#include "Haldimere/state/AppModel.h"

namespace haldimere::desktop {

AppModel::AppModel(Options options, QObject* parent)
    : QObject(parent), closing_(std::make_shared<std::atomic<bool>>(false)) {
    (void)options;
}

AppModel::~AppModel() {
    closing_->store(true);
    pool_.waitForDone();
}

std::vector<Turn> AppModel::turns(const std::string& matterID) const {
    auto found = turns_.find(matterID);
    return found == turns_.end() ? std::vector<Turn>{} : found->second;
}

void AppModel::setSelected(std::optional<std::string> matterID) {
    if (selected_ == matterID) return;
    selected_ = std::move(matterID);
    emit selectedChanged();
}
void AppModel::setDocuments(std::vector<DocumentInfo> documents) {
    documents_ = std::move(documents);
    emit documentsChanged();
}
void AppModel::setNotice(std::optional<std::string> notice) {
    notice_ = std::move(notice);
    emit noticeChanged();
}
std::optional<MatterStore> AppModel::store() const {
    return std::nullopt;
}
void AppModel::refreshMatters() {}
void AppModel::reloadDocuments() {}
void AppModel::newMatter(const std::string&) {}
void AppModel::deleteMatter(const std::string&) {}
void AppModel::add(const std::vector<std::filesystem::path>&) {}
void AppModel::useInstalled(const std::string&) {}
void AppModel::chooseModel(const std::filesystem::path&) {}
std::optional<std::string>
AppModel::recommended(const std::optional<std::vector<std::string>>&) const {
    return std::nullopt;
}
void AppModel::refreshInstalled() {}
void AppModel::download(const std::string&) {}
void AppModel::ask(const std::string&) {}
std::string AppModel::sessionRecordJSON() {
    return {};
}
void AppModel::restoreModelChoice() {}
void AppModel::restoreModel(const QString&) {}
void AppModel::loadModel(const std::filesystem::path&) {}
void AppModel::onMainThread(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}
void AppModel::setMatters(std::vector<MatterInfo> matters) {
    matters_ = std::move(matters);
}
void AppModel::setModel(ModelState model) {
    model_ = std::move(model);
}
void AppModel::setBusy(std::optional<std::string> busy) {
    busy_ = std::move(busy);
}
void AppModel::setAsking(bool asking) {
    asking_ = asking;
}
void AppModel::setInstalled(std::vector<std::string> installed) {
    installed_ = std::move(installed);
}
void AppModel::setActiveModelID(std::optional<std::string> identifier) {
    activeModelID_ = std::move(identifier);
}

} // namespace haldimere::desktop
