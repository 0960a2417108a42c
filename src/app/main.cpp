#include "app/HalvaneApp.h"
#include "core/Directories.h"
#include "engine/VZEngine.h"
#include "engine/qemu/QEMUEngine.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "engine/qemu/VZQEMURuntimeSweep.h"
#include "services/app/LoggingService.h"
#include "services/app/SingleInstance.h"
#include "services/guest/GuestKeyStore.h"
#include "services/provisioning/GuestProvisioningStore.h"
#include "services/snapshots/SnapshotChainStore.h"
#include "services/storage/LibraryLock.h"
#include "services/usb/USBPassthroughService.h"
#include "views/designsystem/HvAppearance.h"
#include "views/designsystem/HvIcons.h"

#include <QApplication>
#include <QMessageBox>
#include <QScopeGuard>
#include <QThreadPool>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Qt aborts with a terse message when it cannot reach a display; say it plainly instead.
bool hasDisplay()
{
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform)
        return true;
    const char *x11 = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

} // namespace

int main(int argc, char *argv[])
{
    if (!hasDisplay()) {
        std::fputs("Halvane needs a graphical desktop session, but no display is available "
                   "(neither DISPLAY nor WAYLAND_DISPLAY is set).\n",
                   stderr);
        return 2;
    }
    // Writes to a socket whose peer has gone must fail with an error, not end the program.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    // The font configuration and the first drawings load on a worker from here on; the first
    // window's text waits for them. The worker uses the application object, so every way out
    // of main() (a second start hands over and ends at once) waits for it first.
    const auto joinWarmUp = qScopeGuard([] { QThreadPool::globalInstance()->waitForDone(); });
    halvane::HvAppearance::warmUp();
    QApplication::setApplicationName(QStringLiteral("Halvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Halvane"));
    QApplication::setDesktopFileName(QStringLiteral("halvane"));
    QApplication::setWindowIcon(halvane::hvApplicationIcon());

    // A second start hands its arguments (a halvane:// link, or nothing: "come forward") to
    // the running instance and ends before it touches the library store.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    halvane::SingleInstance instance;
    switch (instance.start(arguments)) {
    case halvane::SingleInstance::Role::forwarded:
        return 0;
    case halvane::SingleInstance::Role::failed:
        std::fprintf(stderr, "%s\n", qPrintable(instance.errorString()));
        return 1;
    case halvane::SingleInstance::Role::standalone:
        std::fprintf(stderr, "Halvane runs without its single-instance guard: %s\n",
                     qPrintable(instance.errorString()));
        break;
    case halvane::SingleInstance::Role::primary:
        break;
    }
    // One process per library: a start that could not hand over to a running instance (it
    // looks for it in another runtime folder) must not open the same store beside it.
    halvane::LibraryLock libraryLock(halvane::Directories::applicationData());
    switch (libraryLock.outcome()) {
    case halvane::LibraryLock::Outcome::acquired:
        break;
    case halvane::LibraryLock::Outcome::heldElsewhere: {
        const QString message = halvane::LibraryLock::refusalMessage(libraryLock);
        std::fprintf(stderr, "%s\n", qPrintable(message));
        // A message box only where someone can see and close it.
        const QString platform = QGuiApplication::platformName();
        if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
            QMessageBox::critical(nullptr, QStringLiteral("Halvane"), message);
        return 1;
    }
    case halvane::LibraryLock::Outcome::unavailable:
        std::fprintf(stderr, "Halvane cannot lock its library store: %s\n", qPrintable(libraryLock.errorString()));
        break;
    }
    // The day's log file in Documents/Halvane/Logs, from here on.
    halvane::LoggingService::shared().setFileLoggingEnabled(true);

    // Fusion with the design system's palette, light or dark as the desktop prefers.
    halvane::HvAppearance::shared().install();
    halvane::VZEngine::installAsRouterEngine(halvane::GuestProvisioningStore::shared());
    // The Windows engine repairs snapshot backing paths of a moved bundle before each launch;
    // the snapshot store lives above the engine, so the application hands it down.
    halvane::QEMUEngine::setBackingPathRepair([](const halvane::VMBundle &bundle, const QString &imageTool) {
        try {
            const halvane::SnapshotChainStore store(std::make_shared<halvane::QEMUImageChainTool>(imageTool));
            (void)store.repairBackingPaths(bundle);
        } catch (const std::exception &) {
        }
    });
    // A Windows guest's setup drive carries the VM's own SSH public key, from the key store
    // that the guest command service logs in with.
    halvane::QEMUEngine::setGuestSSHKeySource([](QUuid id) -> halvane::Task<QString> {
        const halvane::GuestKeyStore::KeyPair pair = co_await halvane::GuestKeyStore::keyPair(id);
        co_return pair.publicKey;
    });
    // Linux guests run on the virtualization engine, Windows guests on the QEMU engine; both
    // hand host USB devices to their guests.
    halvane::USBPassthroughService::setEngineProvider([]() -> QList<halvane::USBPassthroughEngine *> {
        return {&halvane::VZEngine::shared(), &halvane::QEMUEngine::shared()};
    });

    std::unique_ptr<halvane::HalvaneApp> halvaneApp;
    try {
        halvaneApp = std::make_unique<halvane::HalvaneApp>(instance);
    } catch (const std::exception &error) {
        halvane::HalvaneApp::reportStoreFailure(error);
        return 1;
    }
    halvaneApp->start(arguments);
    const int status = app.exec();
    // The guests have stopped by now; their sockets' folders go with the run.
    halvane::VZQEMURuntimeSweep::removeFoldersOfThisProcess();
    return status;
}
