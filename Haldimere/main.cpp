// The desktop program's entry: claim the library (or hand over to the copy that holds it) and
// fork the launch broker while the process has one thread, lock the process out of the network
// and out of writing beyond its own folders before any window or document opens, then run the
// application.
#include "Haldimere/app/BrokerModelsLauncher.h"
#include "Haldimere/app/BrokerRecordWriter.h"
#include "Haldimere/app/HaldimereApp.h"
#include "Haldimere/app/LaunchBroker.h"
#include "Haldimere/app/ProgramInstance.h"
#include "Haldimere/app/TestScript.h"
#include "Haldimere/state/DesktopPlatform.h"
#include "HaldimereCore/platform/Sandbox.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

using namespace haldimere;
using namespace haldimere::desktop;

int main(int argc, char** argv) {
    // Started again as the launch broker, this process serves its owner and never returns here.
    LaunchBroker::serveIfAsked(argc, argv);

    // One program per library: a later start brings the running window forward and ends. The
    // lock and the socket are made now, while the sandbox still allows it.
    const std::filesystem::path library = DesktopPlatform::supportFolder();
    std::unique_ptr<ProgramInstance> instance;
    std::optional<std::string> failure;
    try {
        instance = ProgramInstance::claim(library, ProgramInstance::runtimeFolder());
        if (instance->role() == ProgramInstance::Role::forwarded) return 0;
    } catch (const InstanceError& error) {
        failure = error.what();
    }

    // The broker must exist before the sandbox: every child of a sandboxed process inherits it.
    std::shared_ptr<LaunchBroker> broker;
    if (!failure) {
        try {
            broker = LaunchBroker::start(LaunchBroker::downloaderBesideProgram());
        } catch (const LaunchError& error) {
            // The program still runs; Download reports that the launcher is missing.
            std::fprintf(stderr, "%s\n", error.what());
        }
    }

    try {
        Sandbox::apply(Sandbox::programFolders(library));
    } catch (const SandboxError& error) {
        if (!failure) failure = error.what();
    }

    QApplication application(argc, argv);
    QApplication::setOrganizationName("Haldimere");
    QApplication::setApplicationName("Haldimere");
    QApplication::setApplicationVersion(HALDIMERE_VERSION);
    QGuiApplication::setDesktopFileName("haldimere");
    QApplication::setWindowIcon(HaldimereApp::icon());

    // A program that promises to stay off the network does not run without the lock, nor a
    // second engine on a library that another copy holds.
    if (failure) {
        QMessageBox::critical(nullptr, "Haldimere", QString::fromStdString(*failure));
        return 1;
    }

    AppModel::Options options;
    options.launcher = std::make_shared<BrokerModelsLauncher>(broker);
    // Outside its own folders the sandboxed program cannot write; the broker saves the record.
    if (broker) options.recordWriter = std::make_shared<BrokerRecordWriter>(broker);
    // Tests list a small release of their own, and only while the downloader is pointed at a
    // loopback server (the variables both programs read), so it never changes a real download.
    QByteArray testCatalog = qgetenv("HALDIMERE_MODELS_TEST_CATALOG");
    if (!testCatalog.isEmpty() &&
        qgetenv("HALDIMERE_MODELS_TEST_HUB").startsWith("http://127.0.0.1:"))
        options.catalog = QString::fromLocal8Bit(testCatalog);
    HaldimereApp app(std::move(options), HaldimereApp::probeFromEnvironment());
    TestScript::reportFirstPaint(app.window());
    app.show();
    QObject::connect(instance.get(), &ProgramInstance::comeForward, &app.window(),
                     [&app] { app.bringForward(); });
    instance->serve();
    TestScript::startIfAsked(app.app(), app.window());
    return application.exec();
}
