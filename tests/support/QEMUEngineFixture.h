#pragma once

// The Windows engine over real QEMU, qemu-img and swtpm, on a ManualClock, for tests that
// launch Windows VMs through it. Its "firmware" is a tiny guest padded to the 64 MiB of a
// flash device: from flash it polls the ACPI generic event device's power-button bit and
// then powers off through PSCI, so a graceful stop really reaches the guest. Runtime
// directories go under a folder of the fixture (XDG_RUNTIME_DIR of the test process).

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/settings/UserDefaults.h"
#include "engine/VMBundle.h"
#include "engine/qemu/QEMUEngine.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "engine/qemu/vdagent/GuestToolsRegistry.h"
#include "models/HalvaneVMConfig.h"

#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

namespace halvane::test {

class QEMUEngineFixture
{
public:
    QEMUEngineFixture() = default;
    // Stops whatever the engine still runs (shutDown()).
    ~QEMUEngineFixture();
    QEMUEngineFixture(const QEMUEngineFixture &) = delete;
    QEMUEngineFixture &operator=(const QEMUEngineFixture &) = delete;

    // What this host lacks to run the engine (for QSKIP); empty when nothing.
    static QString missingPrograms();
    // Writes the firmware files, points XDG_RUNTIME_DIR at the fixture and makes `engine`.
    // Empty on success, else what failed.
    QString setUp();
    bool isReady() const { return bool(engine); }
    // Stops every VM the engine still runs and waits for their processes, as the application
    // does when it quits; a test's clean-up calls it so no QEMU outlives the test.
    void shutDown();

    // Another engine over `resources` (none: the components are missing) on the same clock,
    // settings and guest-tools registry.
    std::unique_ptr<QEMUEngine> makeEngine(std::optional<QEMURuntimeResources> resources,
                                           QEMUEngine::SystemVersion version = {27, 0, 0});

    // A Windows guest of one CPU and 256 MiB that the engine runs with the tiny firmware.
    static HalvaneVMConfig windowsConfig();
    // A bundle "bundles/<name>" with `config` and an empty 64 MiB qcow2 "disk.qcow2".
    VMBundle makeBundle(const QString &name, const HalvaneVMConfig &config);

    QString path(const QString &relative) const { return dir.filePath(relative); }
    // Runtime directories still present under the fixture's runtime root.
    QStringList runtimeDirectories() const;

    // Moves the clock on while real processes work, until `condition` holds; false after 60 s.
    bool driveUntil(const std::function<bool()> &condition);
    // "ok", or the error's text.
    QString driven(Task<void> task);

    // Runs a program to its end; false when it fails. Its standard output goes to `output`.
    static bool runTool(const QString &program, const QStringList &arguments,
                        QByteArray *output = nullptr);
    // Writes `data` to `path`, then makes the file `size` bytes long when `size` is given.
    static bool writeFile(const QString &path, const QByteArray &data, qint64 size = -1);

    static constexpr qint64 flashSize = 64 * 1024 * 1024;

    QTemporaryDir dir;
    QString runRoot;
    QEMURuntimeResources resources;
    ManualClock clock;
    std::unique_ptr<UserDefaults> defaults;
    GuestToolsRegistry guestTools;
    std::unique_ptr<QEMUEngine> engine;
    // Applied to the environment of every engine the fixture makes (set before setUp()).
    std::function<void(QEMUEngine::Environment &)> adjustEnvironment;
};

} // namespace halvane::test
