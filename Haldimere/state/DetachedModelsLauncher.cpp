// Starts the downloader as a detached process beside the running program.
#include "Haldimere/state/DetachedModelsLauncher.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

namespace haldimere::desktop {

DetachedModelsLauncher::DetachedModelsLauncher(std::filesystem::path program)
    : program_(std::move(program)) {}

void DetachedModelsLauncher::open(const std::string& url, Completion completion) {
    // An empty program path, the default, resolves to "haldimere-models" in the running program's
    // folder, so the downloader is found there whatever the working folder is.
    QString program =
        program_.empty() ? QDir(QCoreApplication::applicationDirPath()).filePath("haldimere-models")
                         : QString::fromStdString(program_.string());
    QProcess process;
    process.setProgram(program);
    process.setArguments({QString::fromStdString(url)});
    // The child outlives this QProcess, and completion is called on this thread before open()
    // returns, with no reason on success or QProcess's error text on failure.
    if (process.startDetached()) {
        completion(std::nullopt);
    } else {
        completion(process.errorString().toStdString());
    }
}

} // namespace haldimere::desktop
