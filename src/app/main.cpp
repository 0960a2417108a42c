#include "engine/VZEngine.h"
#include "services/provisioning/GuestProvisioningStore.h"
#include "services/usb/USBPassthroughService.h"
#include "views/MainWindow.h"
#include "views/designsystem/HvAppearance.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>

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
    QApplication::setApplicationName(QStringLiteral("Halvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Halvane"));
    QApplication::setDesktopFileName(QStringLiteral("halvane"));
    // Fusion with the design system's palette, light or dark as the desktop prefers.
    halvane::HvAppearance::shared().install();
    halvane::VZEngine::installAsRouterEngine(halvane::GuestProvisioningStore::shared());
    halvane::USBPassthroughService::setEngineProvider(
        []() -> halvane::USBPassthroughEngine * { return &halvane::VZEngine::shared(); });

    halvane::MainWindow window;
    window.show();
    return app.exec();
}
