// Haldimere Models: downloads language models into the folder it shares with Haldimere. Before
// anything else it forks the helper that can start Haldimere again and then locks its own
// writing to the shared models folder; only then does it start Qt and its threads.
#include "HaldimereCore/models/SharedModels.h"
#include "HaldimereModels/app/BackLauncher.h"
#include "HaldimereModels/app/FolderSandbox.h"
#include "HaldimereModels/app/HaldimereModelsApp.h"
#include "HaldimereModels/app/SingleInstance.h"
#include "HaldimereModels/views/DownloaderView.h"
#include "HaldimereModels/views/MereMark.h"

#include <QApplication>
#include <QMessageBox>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

using namespace haldimere;
using namespace haldimere::downloader;

int main(int argc, char** argv) {
    const std::uint64_t ram = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                  static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) >>
                              30;
    bool refusedHub = false;
    Downloader::Settings settings{Downloader::bundledCatalog(),
                                  HubAddress::fromEnvironment(&refusedHub), TransferLimits()};
    if (refusedHub)
        std::fprintf(stderr,
                     "haldimere-models: %s accepts only a loopback address; "
                     "using the model hub.\n",
                     HubAddress::testVariable.data());

    // Tests bring a small catalog of their own; it is read only together with a loopback hub,
    // so it can never change what is fetched from the real one.
    if (settings.hub.isLoopback()) {
        if (const char* catalog = std::getenv("HALDIMERE_MODELS_TEST_CATALOG")) {
            std::ifstream file(catalog, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
            try {
                settings.catalog = ModelCatalog::load(bytes);
            } catch (const std::exception&) {
                settings.catalog.clear();
            }
        }
    }

    // The folder must exist before the sandbox can name it.
    auto root = SharedModels::root();
    if (root) {
        std::error_code ignored;
        std::filesystem::create_directories(*root, ignored);
        // Without the folder nothing may be written at all; installs then fail in the window
        // with the file system's own reason.
        if (!std::filesystem::is_directory(*root, ignored)) root.reset();
    }
    std::error_code noPath;
    auto self = std::filesystem::read_symlink("/proc/self/exe", noPath);
    // Started by Haldimere's launcher, this program runs from a sealed copy in memory, which lies
    // in no folder; the launcher then names the file it copied as the first argument.
    if (!std::filesystem::exists(self, noPath) && argc > 0 &&
        std::filesystem::path(argv[0]).is_absolute())
        self = argv[0];
    // Installed, the two programs lie side by side; in the build tree each has its own folder.
    std::filesystem::path desktop = self.parent_path() / "haldimere";
    if (const auto built = self.parent_path().parent_path() / "Haldimere" / "haldimere";
        !std::filesystem::exists(desktop, noPath) && std::filesystem::exists(built, noPath))
        desktop = built;
    BackLauncher back = BackLauncher::prepare(desktop);

    // An install link opened while a downloader runs goes to that one, which keeps the only
    // engine; this program then ends. Claimed after the helper's fork (which must not inherit
    // the lock) and before the sandbox (which need not allow the socket's folder).
    QStringList requests;
    for (int i = 1; i < argc; ++i)
        requests.push_back(QString::fromLocal8Bit(argv[i]));
    std::unique_ptr<SingleInstance> instance;
    if (root) {
        instance = std::make_unique<SingleInstance>(*root, requests);
        if (instance->role() == SingleInstance::Role::forwarded) return 0;
        if (instance->role() == SingleInstance::Role::refused)
            std::fprintf(stderr, "haldimere-models: %s\n", instance->refusal().c_str());
    }

    try {
        if (FolderSandbox::apply(root) == FolderSandbox::Outcome::unavailable)
            std::fprintf(stderr, "haldimere-models: this kernel has no Landlock, so writing is "
                                 "not restricted to the models folder.\n");
    } catch (const FolderSandboxError& error) {
        std::fprintf(stderr, "haldimere-models: %s\n", error.what());
        return 1;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Haldimere Models"));
    QApplication::setApplicationVersion(QStringLiteral(HALDIMERE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("haldimere-models"));
    QApplication::setWindowIcon(MereMark::icon());

    if (instance && instance->role() == SingleInstance::Role::refused) {
        // Started from the desktop program there is no terminal, so the sentence is shown too.
        QMessageBox::critical(nullptr, QStringLiteral("Haldimere Models"),
                              QString::fromStdString(instance->refusal()));
        return 1;
    }

    HaldimereModelsApp app(std::move(settings), ram, [&back] { back.launch(); });
    DownloaderView& window = app.view();
    window.setWindowIcon(QApplication::windowIcon());
    window.show();
    if (instance) {
        instance->serve();
        QObject::connect(instance.get(), &SingleInstance::requestReceived, &app,
                         [&app, &window](const QString& url) {
                             if (!url.isEmpty()) app.handle(url);
                             window.raise();
                             window.activateWindow();
                         });
    }
    for (const auto& request : requests)
        app.handle(request);
    return QApplication::exec();
}
