// The Windows engine over real QEMU, qemu-img and swtpm: the launch sequence, what a run
// leaves behind, saved states, the operations without a run, the firmware checks, and QEMU
// processes left by an earlier run of the application.
//
// The "firmware" is a tiny guest padded to the 64 MiB of a flash device: from flash it polls
// the ACPI generic event device's power-button bit and then powers off through PSCI, so a
// graceful stop really reaches the guest.

#include "core/async/Clock.h"
#include "core/logging/Logger.h"
#include "core/settings/UserDefaults.h"
#include "engine/FirmwareBootReport.h"
#include "engine/qemu/GraphicsSandboxGroup.h"
#include "engine/qemu/QEMUEngine.h"
#include "engine/qemu/QEMURuntimeDirectory.h"
#include "engine/qemu/QEMUSuspendState.h"
#include "engine/qemu/QMPConnection.h"
#include "engine/qemu/supervisor/QEMUProcessSupervisor.h"
#include "engine/qemu/vdagent/GuestToolsRegistry.h"
#include "models/HalvaneError.h"
#include "models/PortForwardRule.h"
#include "models/WindowsSetupFiles.h"
#include "models/VMSnapshot.h"
#include "support/OptionalTextMetaType.h"
#include "support/QEMUEngineFixture.h"
#include "support/QemuPeers.h"
#include "support/SupervisorDriving.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace halvane {

namespace {

// Flash size from the fixture. The launch test compares the converted variable store's virtual
// size against it, and the power-button-ignoring firmware is padded to it, since the flash device
// needs exactly this length.
constexpr qint64 qemuEngineTestFlashSize = test::QEMUEngineFixture::flashSize;

// Passes through to the fixture unchanged. Callers give `size` to get files of a set length, such
// as the 1 MiB disc images or the multi-GiB disks the size checks measure, with `data` left empty.
bool writeQEMUEngineTestFile(const QString &path, const QByteArray &data, qint64 size = -1)
{
    return test::QEMUEngineFixture::writeFile(path, data, size);
}

// Runs a host tool and reports success as a bool so it can sit inside QVERIFY. Pass `output` to
// collect its standard output, as the qemu-img JSON check does.
bool runQEMUEngineTestTool(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    return test::QEMUEngineFixture::runTool(program, arguments, output);
}

// Turns a finished task into text, which the tests compare either with "ok" or with the text of
// the expected HalvaneError.
QString qemuEngineTestOutcome(Task<void> &task)
{
    return test::supervisorOutcome(task);
}

// The QEMU process's command line, from /proc.
QStringList qemuEngineTestCommandLine(qint64 pid)
{
    // /proc/<pid>/cmdline holds the arguments separated by NUL bytes. If the process is gone the
    // open fails and the empty list makes the caller's isEmpty check fail.
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    // The kernel ends cmdline with a NUL, so the split leaves one trailing empty piece. It never
    // equals "-drive" or "-nic" and does no harm to the lookups below.
    for (const QByteArray &piece : file.readAll().split('\0'))
        arguments << QString::fromLocal8Bit(piece);
    return arguments;
}

// The value after the first "-drive" whose value holds `id` ("id=iso0,").
QString qemuEngineTestDrive(const QStringList &arguments, const QString &id)
{
    // `i + 1 < size` makes sure a value follows, so a "-drive" in the last position is skipped.
    // Passing "id=iso0," with its comma keeps the match from hitting a longer id that merely
    // starts the same way.
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QStringLiteral("-drive") && arguments[i + 1].contains(id))
            return arguments[i + 1];
    }
    // An empty string means no such drive. The installer test relies on this to show that no third
    // disc ("id=iso2,") was attached.
    return {};
}

// Stops the VM and notes, as the stop returns, whether the engine has concluded the run:
// no run left, its runtime folder gone and its end logged once.
Task<void> stopAndLookAtTheEnd(QEMUEngine *engine, QUuid id, QString runtime, QString ended, LogCapture *logs,
                               bool *concluded)
{
    // Forced stop. The task is held in a local so the coroutine can await it. The three checks run
    // in this coroutine as soon as the await resumes, so they see the engine as the stop hands
    // back, not after some later event-loop turn.
    Task<void> stopping = engine->stop(id, true);
    co_await stopping;
    *concluded = !engine->status(id) && !QFileInfo::exists(runtime)
                 && logs->messages(QStringLiteral("QEMUEngine")).count(ended) == 1;
}

} // namespace

// QtTest runs the private slots in the order they are declared. savedStateOnRealQEMU depends on
// this: it reuses the VM, bundle and fingerprint that launchRunsAndEndsOnRealQEMU stored.
class TestQEMUEngine : public QObject
{
    Q_OBJECT

private:
    // Owns the resources, manual clock, guest-tools registry and shared engine. It must come first
    // among the members, because the reference members below bind to its parts and members are
    // initialised in declaration order.
    test::QEMUEngineFixture m_qemu;
    QEMURuntimeResources &m_resources = m_qemu.resources;
    ManualClock &m_clock = m_qemu.clock;
    GuestToolsRegistry &m_guestTools = m_qemu.guestTools;
    // A reference to the fixture's owning pointer, not a copy. Tests that reset or swap the
    // fixture's engine see the change here, and cleanupTestCase checks it for null when setup was
    // skipped.
    std::unique_ptr<QEMUEngine> &m_engine = m_qemu.engine;
    // The first run's VM, reused by the saved-state test.
    QUuid m_firstID;
    // These stay empty until the first launch test reaches the point where it stores them. If that
    // test failed earlier, the saved-state test skips instead of working on a half-made VM.
    std::optional<VMBundle> m_firstBundle;
    std::optional<QEMUSuspendFingerprint> m_firstFingerprint;

    QString path(const QString &relative) const { return m_qemu.path(relative); }

    // The default host version 27.0.0 is well above the 7.2 minimum. launchRefusals passes 7.1.0
    // to trigger the version refusal.
    std::unique_ptr<QEMUEngine> makeEngine(std::optional<QEMURuntimeResources> resources,
                                           QEMUEngine::SystemVersion version = {27, 0, 0})
    {
        return m_qemu.makeEngine(std::move(resources), version);
    }

    static HalvaneVMConfig windowsConfig() { return test::QEMUEngineFixture::windowsConfig(); }

    // QVERIFY returns from the function it is in, so it is wrapped in a void lambda. A missing
    // disk records a failure, but the bundle is still returned to the caller.
    VMBundle makeBundle(const QString &name, const HalvaneVMConfig &config)
    {
        const VMBundle bundle = m_qemu.makeBundle(name, config);
        [&] { QVERIFY(QFileInfo::exists(bundle.filePath(QStringLiteral("disk.qcow2")))); }();
        return bundle;
    }

    QStringList runtimeDirectories() const { return m_qemu.runtimeDirectories(); }

    // Returns whether the condition came true while the fixture drove the clock and event loop.
    // Callers wrap it in QVERIFY.
    bool driveUntil(const std::function<bool()> &condition) { return m_qemu.driveUntil(condition); }

private Q_SLOTS:
    // If the QEMU, qemu-img or swtpm programs are missing, every slot is skipped. setUp returns an
    // empty string on success, or the error text that QCOMPARE then prints.
    void initTestCase()
    {
        if (const QString missing = test::QEMUEngineFixture::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        QCOMPARE(m_qemu.setUp(), QString());
    }

    // The engine is null when initTestCase skipped. Otherwise any run a failed test left behind is
    // shut down, and the loop is driven until the shutdown task finishes.
    void cleanupTestCase()
    {
        if (m_engine) {
            Task<void> stopping = m_engine->shutdownAll(5);
            test::drive(m_clock, [&] { return stopping.isDone(); });
        }
    }

    // One real run from launch to its end, and what the engine shows of it meanwhile.
    void launchRunsAndEndsOnRealQEMU()
    {
        // A fresh id keeps this run apart from any other test's VM. The engine tracks runs by id,
        // not by bundle.
        const QUuid id = QUuid::createUuid();
        HalvaneVMConfig config = windowsConfig();
        // The flag starts set so later steps can watch the display switch. The refused saved-state
        // launch must leave it set, and the cold boot afterwards must remove the key from
        // config.json.
        config.windowsDisplayDriverMissing = true;
        const VMBundle bundle = makeBundle(QStringLiteral("Win One"), config);

        // The launch task is not driven yet. A second launch of the same id completes at once,
        // without the clock moving, because the first one is still in progress.
        Task<void> launching = m_engine->launch(id, bundle, {});
        // The guard keeps a second launch out while the first one runs.
        Task<void> second = m_engine->launch(id, bundle, {});
        QVERIFY(second.isDone());
        QCOMPARE(qemuEngineTestOutcome(second), HalvaneError::vmAlreadyRunning(QStringLiteral("Win One")).text());
        // `driven` takes ownership of the task and advances the manual clock until it finishes.
        // Only then is the VM expected to report running.
        QCOMPARE(test::driven(m_clock, std::move(launching)), QStringLiteral("ok"));
        QCOMPARE(m_engine->status(id), std::optional<VMStatus>(VMStatus::running));

        const std::optional<QString> runtime = m_engine->runtimeDirectory(id);
        QVERIFY(runtime);
        const QDir runtimeDir(*runtime);
        QVERIFY(QFileInfo::exists(runtimeDir.filePath(QStringLiteral("q.sock"))));
        QVERIFY(QFileInfo::exists(runtimeDir.filePath(QStringLiteral("t.sock"))));
        // Every run gets the setup drive with the graphics marker, even without shared folders.
        QVERIFY(QFileInfo::exists(runtimeDir.filePath(QStringLiteral("sh/Halvane-Graphics.txt"))));
        // The owner PID written into the runtime directory is the one the orphan sweep reads
        // later. A directory whose owner is alive is kept, one whose owner is gone is removed.
        QCOMPARE(QEMURuntimeDirectory::ownerPID(*runtime), std::optional<qint32>(qint32(QCoreApplication::applicationPid())));

        // The variable store was converted from the raw template by qemu-img.
        QByteArray info;
        // `-U` lets qemu-img open the image even though the running QEMU holds its lock. The JSON
        // output is parsed just below.
        QVERIFY(runQEMUEngineTestTool(m_resources.imageTool,
                                      {QStringLiteral("info"), QStringLiteral("-U"), QStringLiteral("--output=json"),
                                       bundle.filePath(QStringLiteral("nvram.qcow2"))},
                                      &info));
        const QJsonObject image = QJsonDocument::fromJson(info).object();
        QCOMPARE(image.value(QStringLiteral("format")).toString(), QStringLiteral("qcow2"));
        // 64 MiB of virtual size. The converted store keeps the template's full flash length.
        QCOMPARE(image.value(QStringLiteral("virtual-size")).toInteger(), qemuEngineTestFlashSize);

        // A running VM refuses another launch, naming the VM.
        QCOMPARE(qemuEngineTestOutcome(*std::make_unique<Task<void>>(m_engine->launch(id, bundle, {}))),
                 HalvaneError::vmAlreadyRunning(QStringLiteral("Win One")).text());

        // The display: RFB without "d.sock", the D-Bus display with it.
        std::optional<GuestDisplayHandle> handle = m_engine->displayHandle(id);
        // With no "d.sock" in the runtime directory the handle is VNC over "v.sock", with the
        // agent on "a.sock". The window does not follow the host size and no accelerated-driver
        // status is reported.
        QVERIFY(handle);
        QCOMPARE(handle->source.kind(), GuestDisplaySource::Kind::vnc);
        QCOMPARE(handle->source.socketPath(), runtimeDir.filePath(QStringLiteral("v.sock")));
        QCOMPARE(handle->source.agentSocketPath(), std::optional<QString>(runtimeDir.filePath(QStringLiteral("a.sock"))));
        QCOMPARE(handle->name, QStringLiteral("Win One"));
        QVERIFY(handle->sharesClipboard);
        QVERIFY(handle->acceptsFileDrops);
        QVERIFY(!handle->followsWindowSize);
        QVERIFY(!handle->acceleratedDriverStatus);
        // An empty regular file named "d.sock" is enough to turn the next handle into the D-Bus
        // kind. It is removed again so the rest of the run and its stop see the VNC setup.
        QVERIFY(writeQEMUEngineTestFile(runtimeDir.filePath(QStringLiteral("d.sock")), {}));
        handle = m_engine->displayHandle(id);
        QVERIFY(handle);
        QCOMPARE(handle->source.kind(), GuestDisplaySource::Kind::dbus);
        QCOMPARE(handle->source.qmpSocketPath(), runtimeDir.filePath(QStringLiteral("d.sock")));
        QVERIFY(handle->acceleratedDriverStatus);
        QVERIFY(QFile::remove(runtimeDir.filePath(QStringLiteral("d.sock"))));

        // Current guest tools report in: the next cold boot gets the full display.
        const QString marker = bundle.filePath(QStringLiteral("guest-tools-detected"));
        // Writing the first state leaves the marker file absent. Writing the second creates it at
        // once, without any relaunch. The state is then dropped so it does not leak into later
        // tests that use the same id.
        m_guestTools.setState(id, GuestToolsState{1u << 27});
        QVERIFY(!QFileInfo::exists(marker));
        m_guestTools.setState(id, GuestToolsState{(1u << 28) | 1u});
        QVERIFY(QFileInfo::exists(marker));
        m_guestTools.removeState(id);

        // One run, under this id.
        QCOMPARE(m_engine->runningVMIDs(), QList<QUuid>{id});
        QVERIFY(m_engine->hasRunningVMs());
        // The fixed MAC address the engine gives this VM's network card.
        QCOMPARE(m_engine->macAddress(id), std::optional<QString>(QStringLiteral("52:54:00:12:34:56")));
        // The supervisor already has a device fingerprint for this run. It is stored below and
        // written back as the saved-state devices file in the saved-state test.
        QVERIFY(m_engine->supervisor(id)->suspendFingerprint());
        // QEMU 7.2 cannot migrate the NVMe system disk: the run says so from its launch on.
        const QStringList blockers = m_engine->supervisor(id)->migrationBlockers();
        // Exactly one blocker, naming a device path that ends in "/nvme". QVERIFY2 prints the
        // actual text if the check fails.
        QCOMPARE(blockers.size(), 1);
        QVERIFY2(blockers.first().startsWith(QStringLiteral("non-migratable device: "))
                     && blockers.first().endsWith(QStringLiteral("/nvme")),
                 qPrintable(blockers.first()));
        QVERIFY(!m_engine->canSaveStateNow(VMOSType::windows));
        // The engine tells QEMU's reason for this VM in the user's words: no suspend and no
        // memory snapshot offered.
        QCOMPARE(m_engine->saveStateBlocker(id),
                 std::optional<QString>(QStringLiteral("its system disk is an NVMe drive, which QEMU cannot save")));
        // An id with no run gets no blocker at all, rather than an error.
        QCOMPARE(m_engine->saveStateBlocker(QUuid::createUuid()), std::nullopt);
        // Stored for savedStateOnRealQEMU, which relaunches this same VM after it has been stopped
        // here.
        m_firstID = id;
        m_firstBundle = bundle;
        m_firstFingerprint = m_engine->supervisor(id)->suspendFingerprint();

        // A graceful stop reaches the guest through the power button; the end is processed.
        QCOMPARE(test::driven(m_clock, m_engine->stop(id, false)), QStringLiteral("ok"));
        QVERIFY(driveUntil([&] { return !m_engine->status(id); }));
        // A graceful stop that the guest honours still counts as requested, not forced.
        QCOMPARE(m_engine->stopReason(id), std::optional<VMStopReason>(VMStopReason::requested()));
        // After the end has been processed, the run's runtime directory is gone, while
        // "console.log" stays in the bundle.
        QVERIFY(!QFileInfo::exists(*runtime));
        QVERIFY(!m_engine->displayHandle(id));
        QVERIFY(!m_engine->hasRunningVMs());
        QVERIFY(m_engine->canSaveStateNow(VMOSType::windows));
        QVERIFY(QFileInfo::exists(bundle.filePath(QStringLiteral("console.log"))));
    }

    // The real firmware a Windows guest boots, with Microsoft's keys, and a system disk whose
    // EFI partition starts GRUB directly (not signed for those keys): the firmware refuses it
    // and its own shell, and sits in its boot menu. The engine reads that from the console and
    // the notice names the refused disk; it goes when the run ends.
    void firmwareRefusalFromTheConsole()
    {
        // The stock bootloader image from the installer package. The test builds a system disk
        // whose EFI partition holds only this file, so the firmware has something to refuse.
        const QString grub =
            QStringLiteral("/usr/lib/debian-installer/images/12/arm64/text/debian-installer/arm64/grubaa64.efi");
        if (!QFileInfo::exists(QStringLiteral("/usr/share/AAVMF/AAVMF_VARS.ms.fd")) || !QFileInfo::exists(grub))
            QSKIP("qemu-efi-aarch64 or debian-installer-12-netboot-arm64 is not installed");
        const QString esp = path(QStringLiteral("refused-esp.img"));
        // The variable tells mmd and mcopy to skip their disk-geometry checks, so they accept the
        // bare image that mkfs.fat just made. It is set only for these child processes.
        QProcessEnvironment tools = QProcessEnvironment::systemEnvironment();
        tools.insert(QStringLiteral("MTOOLS_SKIP_CHECK"), QStringLiteral("1"));
        // Three steps in order: make an 8192-block FAT image, create EFI/BOOT in it, and copy the
        // bootloader to BOOTAA64.EFI, the removable-media default path for ARM64 UEFI. Each step
        // must exit 0 within 60 s, and a failure prints the command.
        for (const QStringList &step : {QStringList{QStringLiteral("mkfs.fat"), QStringLiteral("-C"), esp, QStringLiteral("8192")},
                                        QStringList{QStringLiteral("mmd"), QStringLiteral("-i"), esp, QStringLiteral("::/EFI"),
                                                    QStringLiteral("::/EFI/BOOT")},
                                        QStringList{QStringLiteral("mcopy"), QStringLiteral("-i"), esp, grub,
                                                    QStringLiteral("::/EFI/BOOT/BOOTAA64.EFI")}}) {
            QProcess tool;
            tool.setProcessEnvironment(tools);
            tool.start(step.first(), step.mid(1));
            QVERIFY2(tool.waitForFinished(60000) && tool.exitCode() == 0, qPrintable(step.join(u' ')));
        }
        const VMBundle bundle = makeBundle(QStringLiteral("Win Refused"), windowsConfig());
        // The bundle's blank disk is swapped for the FAT image, converted to qcow2 under the same
        // name the engine attaches as the system disk.
        QVERIFY(QFile::remove(bundle.filePath(QStringLiteral("disk.qcow2"))));
        QVERIFY(runQEMUEngineTestTool(m_resources.imageTool, {QStringLiteral("convert"), QStringLiteral("-f"), QStringLiteral("raw"),
                                                              QStringLiteral("-O"), QStringLiteral("qcow2"), esp,
                                                              bundle.filePath(QStringLiteral("disk.qcow2"))}));

        // A copy of the shared resources with only the firmware code and variable template
        // replaced. The shared engine and its resources stay unchanged for the other tests.
        QEMURuntimeResources resources = m_resources;
        resources.firmwareCode = QStringLiteral("/usr/share/AAVMF/AAVMF_CODE.ms.fd");
        resources.nvramTemplate = QStringLiteral("/usr/share/AAVMF/AAVMF_VARS.ms.fd");
        // A separate engine for this firmware, so FirmwareBootNotices and the run here cannot mix
        // with m_engine's state.
        const std::unique_ptr<QEMUEngine> engine = m_qemu.makeEngine(resources);
        const QUuid id = QUuid::createUuid();
        QCOMPARE(test::driven(m_clock, engine->launch(id, bundle, {})), QStringLiteral("ok"));
        // Declared after a successful launch. Even if a check below returns early, the scope guard
        // still tears the run down, with shutdownAll(0) driven until it is done.
        const auto stopEverything = qScopeGuard([&] {
            Task<void> stopping = engine->shutdownAll(0);
            test::drive(m_clock, [&] { return stopping.isDone(); });
        });
        // The notice comes from the engine reading the console output while the guest sits in its
        // menu. No fixed delay would be reliable, so the test waits for it.
        QVERIFY(driveUntil([&] { return FirmwareBootNotices::shared().problem(id).has_value(); }));
        const FirmwareBootProblem notice = *FirmwareBootNotices::shared().problem(id);
        QCOMPARE(notice.kind, FirmwareBootProblem::Kind::mediaRefused);
        // The evidence quotes the refused boot device by its firmware name and ends with the
        // firmware's ": Access Denied" line.
        QVERIFY2(notice.evidence.contains(QStringLiteral("\"UEFI QEMU NVMe Ctrl halvane 1\""))
                     && notice.evidence.endsWith(QStringLiteral(": Access Denied")),
                 qPrintable(notice.evidence));
        // A refused boot medium does not end the run. QEMU keeps running with the firmware in its
        // menu.
        QCOMPARE(engine->status(id), std::optional<VMStatus>(VMStatus::running));

        QCOMPARE(test::driven(m_clock, engine->stop(id, true)), QStringLiteral("ok"));
        QVERIFY(driveUntil([&] { return !engine->status(id); }));
        // The notice is cleared only after the run has ended, which the previous check waits for.
        QCOMPARE(FirmwareBootNotices::shared().problem(id), std::nullopt);
    }

    // A saved state of another device set is kept and refused; a garbage state that matches
    // is thrown away and the VM boots cold within the same launch.
    void savedStateOnRealQEMU()
    {
        // The test depends on state stored by the first launch test. It skips, rather than fails,
        // when that test did not get that far.
        if (!m_firstBundle || !m_firstFingerprint)
            QSKIP("needs the run of launchRunsAndEndsOnRealQEMU");
        const QUuid id = m_firstID;
        const VMBundle bundle = *m_firstBundle;
        const QString state = bundle.filePath(VMBundle::savedStateFileName);
        // 64 KiB of 'x' is not a QEMU migration stream. Once the hardware check passes, loading it
        // has to fail.
        QVERIFY(writeQEMUEngineTestFile(state, QByteArray(64 * 1024, 'x')));
        // The hash matches the bundle's current config, so the config check passes and the devices
        // file alone decides the first launch.
        QVERIFY(writeQEMUEngineTestFile(bundle.filePath(VMBundle::savedStateHashFileName),
                                        VMSnapshot::configHash(bundle.readConfig()).toUtf8()));

        // The same fingerprint with its device part replaced by 64 zeros. The hardware no longer
        // matches, so the engine refuses the launch and keeps the state file for the user.
        QEMUSuspendFingerprint other = *m_firstFingerprint;
        other.devices = QString(64, QLatin1Char('0'));
        QVERIFY(writeQEMUEngineTestFile(bundle.filePath(VMBundle::savedStateDevicesFileName), other.serialized()));
        QCOMPARE(test::driven(m_clock, m_engine->launch(id, bundle, {})),
                 HalvaneError::suspendedStateHardwareChanged(QStringLiteral("Win One")).text());
        QVERIFY(QFileInfo::exists(state));
        QVERIFY(!m_engine->supervisor(id));
        QVERIFY(runtimeDirectories().isEmpty());
        // With a saved state the display is not switched.
        const QString marker = bundle.filePath(QStringLiteral("guest-tools-detected"));
        // The marker and the config flag set during the first run are both still there. A launch
        // refused over a saved state leaves the display choice alone.
        QVERIFY(QFileInfo::exists(marker));
        QCOMPARE(bundle.readConfig().windowsDisplayDriverMissing, std::optional<bool>(true));

        // With the matching fingerprint back in place, the launch goes ahead. Loading the garbage
        // state fails, the state and devices files are deleted, and the VM boots cold within the
        // same launch, which still returns "ok".
        QVERIFY(writeQEMUEngineTestFile(bundle.filePath(VMBundle::savedStateDevicesFileName),
                                        m_firstFingerprint->serialized()));
        LogCapture logs;
        QCOMPARE(test::driven(m_clock, m_engine->launch(id, bundle, {})), QStringLiteral("ok"));
        QCOMPARE(m_engine->status(id), std::optional<VMStatus>(VMStatus::running));
        QVERIFY(!QFileInfo::exists(state));
        QVERIFY(!QFileInfo::exists(bundle.filePath(VMBundle::savedStateDevicesFileName)));
        // Counts only error-level QEMUEngine entries with that prefix. Exactly one shows the
        // unusable state was reported once, without retries.
        int unusable = 0;
        for (const LogEntry &entry : logs.entries()) {
            if (entry.category == QStringLiteral("QEMUEngine") && entry.level == LogLevel::Error
                && entry.message.startsWith(QStringLiteral("Saved state unusable (")))
                ++unusable;
        }
        QCOMPARE(unusable, 1);
        // The cold boot had no saved state any more: it switched to the full display.
        QVERIFY(!QFileInfo::exists(marker));
        // Reads config.json directly. The key must be absent from the file, not just set to false.
        QFile configFile(bundle.filePath(QStringLiteral("config.json")));
        QVERIFY(configFile.open(QIODevice::ReadOnly));
        QVERIFY(!QJsonDocument::fromJson(configFile.readAll()).object().contains(QStringLiteral("windowsDisplayDriverMissing")));

        // QEMU dies under the running guest: the run ends as a failure with QEMU's story.
        const qint64 pid = m_engine->supervisor(id)->processID();
        // A real PID is needed before sending the signal. SIGKILL gives QEMU no chance to shut
        // down, so the engine sees the process end without any stop having been asked for.
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QVERIFY(driveUntil([&] { return !m_engine->status(id); }));
        const std::optional<VMStopReason> reason = m_engine->stopReason(id);
        QVERIFY(reason);
        // An unrequested death of QEMU is recorded as a failure. Even then, no runtime directory
        // is left behind.
        QCOMPARE(reason->kind(), VMStopReason::Kind::failure);
        QVERIFY(runtimeDirectories().isEmpty());
    }

    void launchRefusals_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expected");
        // Each expected message is the reason wrapped in the vmStartupFailed error text, built the
        // same way the engine builds it.
        const auto failed = [](const QString &reason) { return HalvaneError::vmStartupFailed(reason).text(); };
        QTest::newRow("components missing")
            << QStringLiteral("components")
            << failed(QStringLiteral("Windows virtual machines need QEMU for ARM64 and its UEFI firmware. Install the "
                                     "Debian packages qemu-system-arm and qemu-efi-aarch64."));
        QTest::newRow("emulator older than the minimum")
            << QStringLiteral("host")
            << failed(QStringLiteral("Windows virtual machines need QEMU 7.2 or later. This computer has QEMU 7.1."));
        QTest::newRow("TPM component missing")
            << QStringLiteral("tpm")
            << failed(QStringLiteral("This VM requires a virtual TPM, but the TPM component is missing."));
        QTest::newRow("stopped while starting")
            << QStringLiteral("stop") << failed(QStringLiteral("The VM was stopped while it was starting."));
        // An empty `expected` means only the vmStartupFailed prefix is checked, because the
        // wording of the size complaint is not fixed here.
        QTest::newRow("firmware of the wrong size") << QStringLiteral("firmware") << QString();
    }

    // Every refusal leaves the VM idle: no run, no runtime directory.
    void launchRefusals()
    {
        QFETCH(QString, fault);
        QFETCH(QString, expected);
        // An optional so the "components" case can be nullopt, which stands for a provider with no
        // QEMU resources at all. The other cases change one field of a copy.
        std::optional<QEMURuntimeResources> resources = m_resources;
        QEMUEngine::SystemVersion version{27, 0, 0};
        if (fault == QStringLiteral("components"))
            resources.reset();
        else if (fault == QStringLiteral("host"))
            version = {7, 1, 0};
        else if (fault == QStringLiteral("tpm"))
            resources->swtpm.reset();
        else if (fault == QStringLiteral("firmware"))
            resources->firmwareCode = path(QStringLiteral("short-flash.fd"));
        // A fresh engine for each row, built from the changed resources and version. m_engine
        // never sees any of these faults.
        std::unique_ptr<QEMUEngine> engine = makeEngine(resources, version);
        const QUuid id = QUuid::createUuid();
        const VMBundle bundle = makeBundle(QStringLiteral("Refused ") + fault, windowsConfig());

        // The launch is not driven yet. In the "stop" row a forced stop is driven first, so it
        // lands while the launch is still starting, and the launch then reports that it was
        // stopped.
        Task<void> launching = engine->launch(id, bundle, {});
        if (fault == QStringLiteral("stop"))
            QCOMPARE(test::driven(m_clock, engine->stop(id, true)), QStringLiteral("ok"));
        const QString outcome = test::driven(m_clock, std::move(launching));
        // The prefix check works because vmStartupFailed with an empty reason gives the text that
        // every startup-failure message begins with.
        if (expected.isEmpty())
            QVERIFY2(outcome.startsWith(HalvaneError::vmStartupFailed(QString()).text()), qPrintable(outcome));
        else
            QCOMPARE(outcome, expected);
        QVERIFY(!engine->supervisor(id));
        QVERIFY(!engine->runtimeDirectory(id));
        QVERIFY(!engine->isLaunching(id));
        // The runtime directory may go only after the launch task finishes, so the test waits for
        // it instead of checking once.
        QVERIFY(driveUntil([&] { return runtimeDirectories().isEmpty(); }));
    }

    void leftoverSockets_data()
    {
        // "none" leaves no q.sock, "file" writes a plain file nobody listens on, and "listener"
        // has a fake QMP peer accept connections on it.
        QTest::addColumn<QString>("qmp"); // what is at "q.sock": none, file, listener
        QTest::addColumn<bool>("othersKept");
        QTest::newRow("no q.sock") << QStringLiteral("none") << false;
        QTest::newRow("q.sock nobody listens on") << QStringLiteral("file") << false;
        QTest::newRow("q.sock held by a program that is not QEMU") << QStringLiteral("listener") << true;
    }

    // The sockets of an earlier run go before a launch, unless its QMP socket is still held by
    // something the launch could not stop: then that run's sockets are all left alone. Seen at
    // the step after (the backing-path repair); the launch then ends on a missing disk image
    // tool before any QEMU starts, and takes its directory with it.
    void leftoverSockets()
    {
        QFETCH(QString, qmp);
        QFETCH(bool, othersKept);
        const QUuid id = QUuid::createUuid();
        // Creates the run's runtime directory ahead of the engine, as an earlier run would have
        // left it. The engine's launch for this id then finds it.
        const QString runtime = QEMURuntimeDirectory::make(id);
        const QDir runtimeDir(runtime);
        const QStringList others{QStringLiteral("v.sock"), QStringLiteral("a.sock"), QStringLiteral("d.sock")};
        for (const QString &name : others)
            QVERIFY(writeQEMUEngineTestFile(runtimeDir.filePath(name), {}));
        // Declared in every row so it outlives the launch, but started only in the "listener" row.
        // isRunning is checked only there.
        test::FakeQmpPeer listener;
        if (qmp == QStringLiteral("file"))
            QVERIFY(writeQEMUEngineTestFile(runtimeDir.filePath(QStringLiteral("q.sock")), {}));
        else if (qmp == QStringLiteral("listener"))
            QVERIFY(listener.start(runtimeDir.filePath(QStringLiteral("q.sock"))));

        // Written on a pool thread; read once the launch has ended.
        std::optional<QStringList> seen;
        // A hand-built environment, so the backing-path repair step can be replaced by a hook that
        // lists the runtime directory at that point in the launch.
        QEMUEngine::Environment environment;
        environment.clock = &m_clock;
        environment.defaults = m_qemu.defaults.get();
        environment.guestTools = &m_guestTools;
        // QDir::System is needed to list the socket and socket-named files the test made. `seen`
        // is captured by reference and read only after the launch has ended.
        environment.repairBackingPaths = [runtime, &seen](const VMBundle &, const QString &) {
            seen = QDir(runtime).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        };
        QEMURuntimeResources resources = m_resources;
        // A qemu-img path that does not exist makes the launch fail right after the repair step,
        // before any QEMU is started.
        resources.imageTool = path(QStringLiteral("missing/qemu-img"));
        // A local engine whose provider always returns the changed resources. No graphics sandbox
        // is required.
        QEMUEngine engine([resources] { return std::optional<QEMURuntimeResources>(resources); }, {27, 0, 0},
                          GraphicsSandboxGroup::Requirement::notNeeded(), environment);
        const VMBundle bundle = makeBundle(QStringLiteral("Leftover ") + qmp, windowsConfig());

        // The launch fails with the missing-tool reason. The checks below then look at what the
        // repair hook saw, not at the directory, which is gone by now.
        QCOMPARE(test::driven(m_clock, engine.launch(id, bundle, {})),
                 HalvaneError::vmStartupFailed(QStringLiteral("The disk image tool is missing from this build.")).text());
        QVERIFY(seen);
        // The other sockets survive only when q.sock is held by a live listener. In the "none" and
        // "file" rows they were removed before the repair step.
        for (const QString &name : others)
            QVERIFY2(seen->contains(name) == othersKept, qPrintable(seen->join(u' ')));
        // A q.sock nobody listens on is removed with the rest. One that is held stays, and its
        // holder keeps running.
        QCOMPARE(seen->contains(QStringLiteral("q.sock")), qmp == QStringLiteral("listener"));
        if (qmp == QStringLiteral("listener"))
            QVERIFY(listener.isRunning());
        // The failed launch still removes the whole runtime directory, even the one the test
        // created and the held socket inside it.
        QVERIFY(!QFileInfo::exists(runtime));
    }

    // A first boot from the installer: the user's disc comes before the setup disc, a forward
    // whose host port is taken is left out of this run only, and space keys answer the
    // installer's boot prompt while QEMU runs, no longer once it has ended.
    void installerLaunchOnRealQEMU()
    {
        // `taken` keeps its port bound for the whole test. `probe` binds a second port and closes
        // at the end of its block, so that port number is free when QEMU starts.
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
        quint16 freePort = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            freePort = probe.serverPort();
        }
        HalvaneVMConfig config = windowsConfig();
        PortForwardRule open;
        open.hostPort = freePort;
        open.guestPort = 80;
        PortForwardRule busy;
        busy.hostPort = taken.serverPort();
        busy.guestPort = 81;
        // Two rules: guest port 80 on the free port, and guest port 81 on the port `taken` holds.
        config.portForwards = QList<PortForwardRule>{open, busy};
        const VMBundle bundle = makeBundle(QStringLiteral("Win Setup"), config);
        const QString installer = path(QStringLiteral("installer.iso"));
        const QString extra = path(QStringLiteral("extra.iso"));
        // 1 MiB images with no content. QEMU only has to open them as discs.
        QVERIFY(writeQEMUEngineTestFile(installer, {}, 1 << 20));
        QVERIFY(writeQEMUEngineTestFile(extra, {}, 1 << 20));
        VMAttachments attachments;
        attachments.installerImagePath = installer;
        attachments.mountedImages = {extra};
        // Passing setup files makes the engine build "setup.iso" inside the runtime directory. The
        // drive checks below look for it as the second disc.
        attachments.windowsSetupFiles =
            WindowsSetupFiles{QStringLiteral("<unattend/>"), QStringLiteral("echo ready\r\n")};
        // QEMU then traces its handle_qmp_command events to trace.log in the runtime directory.
        // The guard removes the setting even if a check fails, so later launches are not traced.
        m_qemu.defaults->setValue(QEMUEngine::traceDefaultsKey, QStringLiteral("handle_qmp_command"));
        const auto traceOff = qScopeGuard([&] { m_qemu.defaults->removeValue(QEMUEngine::traceDefaultsKey); });

        const QUuid id = QUuid::createUuid();
        LogCapture logs;
        QCOMPARE(test::driven(m_clock, m_engine->launch(id, bundle, attachments)), QStringLiteral("ok"));
        // A QPointer, so the test can watch the supervisor object be destroyed after the run ends.
        const QPointer<QEMUProcessSupervisor> supervisor = m_engine->supervisor(id);
        QVERIFY(supervisor);
        const QString runtime = m_engine->runtimeDirectory(id).value_or(QString());
        // The command line is read from /proc for the live QEMU process, so it shows what QEMU
        // actually received.
        const QStringList arguments = qemuEngineTestCommandLine(supervisor->processID());
        QVERIFY(!arguments.isEmpty());

        // iso0 must be the mounted extra image and iso1 the runtime's setup.iso. No iso2 may
        // exist.
        const QString userDisc = qemuEngineTestDrive(arguments, QStringLiteral("id=iso0,"));
        const QString setupDisc = qemuEngineTestDrive(arguments, QStringLiteral("id=iso1,"));
        QVERIFY2(userDisc.endsWith(QStringLiteral("file.filename=") + extra), qPrintable(userDisc));
        QVERIFY2(setupDisc.endsWith(QStringLiteral("file.filename=") + runtime + QStringLiteral("/setup.iso")), qPrintable(setupDisc));
        QVERIFY(qemuEngineTestDrive(arguments, QStringLiteral("id=iso2,")).isEmpty());

        // The value after the first "-nic". If "-nic" were missing, indexOf gives -1 and value(0)
        // returns the program path, which fails the contains check instead of crashing.
        const QString network = arguments.value(arguments.indexOf(QStringLiteral("-nic")) + 1);
        QVERIFY2(network.contains(QStringLiteral("hostfwd=tcp:127.0.0.1:%1-:80").arg(freePort)), qPrintable(network));
        QVERIFY2(!network.contains(QStringLiteral("127.0.0.1:%1-").arg(taken.serverPort())), qPrintable(network));
        // The skipped forward is logged with its host address and port.
        QVERIFY(logs.contains(QStringLiteral("Port forward 127.0.0.1:%1 unavailable (taken or invalid); not forwarding "
                                             "this time")
                                  .arg(taken.serverPort()),
                              QStringLiteral("QEMUEngine")));
        // Both rules stay in the saved config. The busy port is left out of this run only.
        QCOMPARE(bundle.readConfig().portForwards.value_or(QList<PortForwardRule>()).size(), 2);

        // QEMU's own trace of the QMP commands it handled shows the keys (down and up).
        const QString trace = runtime + QStringLiteral("/trace.log");
        // At least four input-send-event commands, meaning at least two key down/up pairs, reached
        // QEMU while it ran.
        QVERIFY(driveUntil([&] { return test::tracedQMPCommands(trace).count(QStringLiteral("input-send-event")) >= 4; }));

        // Forced stop. After it, the supervisor object should be released as well as the run.
        QCOMPARE(test::driven(m_clock, m_engine->stop(id, true)), QStringLiteral("ok"));
        QVERIFY(driveUntil([&] { return !m_engine->status(id); }));
        // Nothing holds the ended run any more: the cover has let go of it.
        QVERIFY(driveUntil([&] { return supervisor.isNull(); }));
        QVERIFY(!QFileInfo::exists(runtime));
    }

    // A graceful stop called off while the guest ignores the power button ends its wait at
    // once: QEMU is neither quit nor killed and the guest runs on. The stop that ends the run
    // returns with the run concluded (its end logged once, its runtime folder gone), not left
    // to the status watch's later turn.
    void withdrawnGracefulStop()
    {
        // Padded to the flash size, like the fixture's firmware. The guest inside never reacts to
        // the power button, so a graceful stop can only end by timing out or by being withdrawn.
        const QString firmware = path(QStringLiteral("ignoring-flash.fd"));
        QVERIFY(writeQEMUEngineTestFile(firmware, test::tinyFlashGuestImage(test::FlashGuest::ignoresPowerButton),
                                        qemuEngineTestFlashSize));
        QEMURuntimeResources resources = m_resources;
        resources.firmwareCode = firmware;
        const std::unique_ptr<QEMUEngine> engine = makeEngine(resources);
        const VMBundle bundle = makeBundle(QStringLiteral("Win Deaf"), windowsConfig());
        const QUuid id = QUuid::createUuid();
        QCOMPARE(test::driven(m_clock, engine->launch(id, bundle, {})), QStringLiteral("ok"));
        // If a check fails early, the guard still drives shutdownAll(0) for this engine's run.
        const auto stopEverything = qScopeGuard([&] {
            Task<void> stopping = engine->shutdownAll(0);
            test::drive(m_clock, [&] { return stopping.isDone(); });
        });
        const qint64 pid = engine->supervisor(id)->processID();
        QVERIFY(pid > 0);
        const QString runtime = engine->runtimeDirectory(id).value_or(QString());
        QVERIFY(QFileInfo::exists(runtime));
        LogCapture logs;

        // Measured on the manual clock. Two seconds of driven time show the graceful stop is still
        // waiting while the guest ignores it.
        const QDateTime began = m_clock.now();
        Task<void> stopping = engine->stop(id, false);
        QVERIFY(driveUntil([&] { return began.msecsTo(m_clock.now()) >= 2000; }));
        QVERIFY(!stopping.isDone());
        // Withdrawing makes the pending graceful stop finish "ok" within 10 s of clock time.
        // Without it, the stop would go on to a forced stop.
        engine->withdrawForcedStop(id);
        QVERIFY(driveUntil([&] { return stopping.isDone(); }));
        QCOMPARE(qemuEngineTestOutcome(stopping), QStringLiteral("ok"));
        QVERIFY2(began.msecsTo(m_clock.now()) < 10000, qPrintable(QString::number(began.msecsTo(m_clock.now()))));
        // Same status, same PID, and `kill` with signal 0 shows the QEMU process is still alive.
        QCOMPARE(engine->status(id), std::optional<VMStatus>(VMStatus::running));
        QCOMPARE(engine->supervisor(id)->processID(), pid);
        QVERIFY(::kill(pid_t(pid), 0) == 0);
        // The stop reason is already set to requested, even though the run goes on.
        QCOMPARE(engine->stopReason(id), std::optional<VMStopReason>(VMStopReason::requested()));
        QVERIFY(!logs.contains(QStringLiteral("VM Win Deaf ignored the graceful shutdown request; forcing a stop"),
                               QStringLiteral("QEMUSupervisor")));
        QVERIFY(logs.contains(QStringLiteral("VM Win Deaf: the graceful stop was called off; its guest goes on "
                                             "shutting down by itself, without a forced stop"),
                              QStringLiteral("QEMUSupervisor")));
        // Because the run did not end, its runtime directory is still there and no "ended
        // (requested)" line was logged.
        QVERIFY(QFileInfo::exists(runtime));
        QCOMPARE(logs.messages(QStringLiteral("QEMUEngine")).count(QStringLiteral("QEMU VM Win Deaf ended (requested)")), 0);

        // Forced off: the run is over when the stop returns, and its end is logged once.
        const QString ended = QStringLiteral("QEMU VM Win Deaf ended (forced)");
        bool concluded = false;
        // The forced stop runs inside the helper coroutine, which sets `concluded` right after the
        // stop completes. The outcome and that flag are then checked.
        Task<void> forcing = stopAndLookAtTheEnd(engine.get(), id, runtime, ended, &logs, &concluded);
        QVERIFY(driveUntil([&] { return forcing.isDone(); }));
        QCOMPARE(qemuEngineTestOutcome(forcing), QStringLiteral("ok"));
        QVERIFY(concluded);
        QCOMPARE(engine->stopReason(id), std::optional<VMStopReason>(VMStopReason::forced()));
        // Another second of driven time shows the end is not logged again by a later status check.
        // The count stays at one.
        const QDateTime after = m_clock.now();
        QVERIFY(driveUntil([&] { return after.msecsTo(m_clock.now()) >= 1000; }));
        QCOMPARE(logs.messages(QStringLiteral("QEMUEngine")).count(ended), 1);
        // The process exits on its own schedule after the forced stop, so the test waits for it.
        QVERIFY(driveUntil([&] { return ::kill(pid_t(pid), 0) != 0; }));
    }

    void operationsWithoutRun()
    {
        const QUuid id = QUuid::createUuid();
        // Stopping a VM with no run is not an error. It finishes "ok".
        QCOMPARE(test::driven(m_clock, m_engine->stop(id, false)), QStringLiteral("ok"));
        // Each task is handed to a unique_ptr as the first step of the loop body, so it is freed
        // at the end of each pass. Both finish at once because there is no run to act on.
        for (Task<void> *operation : {new Task<void>(m_engine->pause(id)),
                                      new Task<void>(m_engine->saveState(id, path(QStringLiteral("x"))))}) {
            const std::unique_ptr<Task<void>> owned(operation);
            QVERIFY(operation->isDone());
            try {
                operation->result();
                QFAIL("an operation on a VM without a run succeeded");
            } catch (const HalvaneError &error) {
                // The error names the id in upper case, without braces.
                QCOMPARE(error.errorDescription(), QStringLiteral("VM not found: ") + id.toString(QUuid::WithoutBraces).toUpper());
            }
        }
        // With no run, connecting to the guest agent fails at once. The error text is
        // guestAgentNotEnabled with an empty name, and its description shows that name as ''.
        Task<std::unique_ptr<GuestAgentChannel>> agent = m_engine->connectToGuestAgent(id);
        QVERIFY(agent.isDone());
        try {
            agent.result();
            QFAIL("a QEMU guest has no agent channel");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.text(), HalvaneError::guestAgentNotEnabled(QString()).text());
            QVERIFY(error.errorDescription().contains(QStringLiteral("''")));
        }
        QVERIFY(!m_engine->status(id));
        QVERIFY(!m_engine->statusUpdates(id));
        QVERIFY(!m_engine->displayHandle(id));
        // With no run at all, saving a Linux guest's state is allowed, and the id is not seen as
        // running with an installer image.
        QVERIFY(m_engine->canSaveStateNow(VMOSType::linux));
        QVERIFY(!m_engine->isRunningWithInstallerImage(id));
    }

    void nvramBootEntry_data()
    {
        // Offset -1 means the file is written without an entry. Offset -2 means no file is written
        // at all.
        QTest::addColumn<qint64>("offset"); // -1: no entry
        QTest::addColumn<qint64>("size");
        QTest::addColumn<std::optional<bool>>("expected");
        QTest::newRow("entry at the start") << qint64(0) << qint64(1 << 20) << std::optional<bool>(true);
        // The 40 bytes start 17 bytes before the 4 MiB mark and end 23 bytes after it, so a search
        // that handles the file in pieces must match across that edge.
        QTest::newRow("entry across the 4 MiB boundary")
            << qint64(4 * 1024 * 1024 - 17) << qint64(8 << 20) << std::optional<bool>(true);
        QTest::newRow("no entry") << qint64(-1) << qint64(9 << 20) << std::optional<bool>(false);
        // A 9 MiB file without the entry gives false, but a 600 MiB file gives no verdict at all.
        // Past some size the search declines to answer.
        QTest::newRow("600 MiB without the entry") << qint64(-1) << qint64(600LL << 20) << std::optional<bool>();
        QTest::newRow("missing file") << qint64(-2) << qint64(0) << std::optional<bool>();
    }

    void nvramBootEntry()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, size);
        QFETCH(std::optional<bool>, expected);
        const QString file = path(QStringLiteral("nvram-search.bin"));
        // Every row reuses one file name, so the previous row's file is removed first. That also
        // makes the "missing file" row start without it.
        QFile::remove(file);
        if (offset != -2) {
            QVERIFY(writeQEMUEngineTestFile(file, {}, size));
            if (offset >= 0) {
                QFile store(file);
                QVERIFY(store.open(QIODevice::ReadWrite));
                QVERIFY(store.seek(offset));
                // "Windows Boot Manager" in UTF-16LE, written out by hand.
                QByteArray entry;
                // A range-for over a QByteArray made from a literal covers its 20 characters but
                // not the terminating NUL. Each character plus a zero byte gives the 40 bytes
                // checked below.
                for (const char c : QByteArray("Windows Boot Manager"))
                    entry.append(c).append('\0');
                QVERIFY(store.write(entry) == 40);
            }
        }
        // The result is compared as an optional, so "no verdict" (nullopt) stays distinct from
        // false.
        QCOMPARE(QEMUEngine::nvramContainsWindowsBootEntry(file), expected);
    }

    void systemDiskLooksInstalled_data()
    {
        QTest::addColumn<qint64>("disk");
        QTest::addColumn<QString>("snapshotFolder");
        QTest::addColumn<qint64>("layer");
        QTest::addColumn<bool>("expected");
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // 8 GiB is the threshold, and it is inclusive: exactly 8 GiB counts as installed, one byte
        // less does not.
        constexpr qint64 eight = 8LL << 30;
        QTest::newRow("9 GiB disk") << (9LL << 30) << QString() << qint64(0) << true;
        QTest::newRow("exactly 8 GiB") << eight << QString() << qint64(0) << true;
        QTest::newRow("one byte less") << eight - 1 << QString() << qint64(0) << false;
        // A 200 KiB base disk with an 8 GiB layer in a Snapshots subfolder counts as installed,
        // but only when that folder's name is a UUID.
        QTest::newRow("8 GiB snapshot layer") << qint64(200 * 1024) << uuid << eight << true;
        QTest::newRow("layer in a folder that is no UUID") << qint64(200 * 1024) << QStringLiteral("notes") << eight
                                                           << false;
    }

    void systemDiskLooksInstalled()
    {
        QFETCH(qint64, disk);
        QFETCH(QString, snapshotFolder);
        QFETCH(qint64, layer);
        QFETCH(bool, expected);
        // A temporary bundle per row under the fixture's path, deleted when the row ends.
        QTemporaryDir bundle(path(QStringLiteral("installed-XXXXXX")));
        // Only the file sizes matter here. The files are written with no content to the requested
        // length.
        QVERIFY(writeQEMUEngineTestFile(bundle.filePath(QStringLiteral("disk.qcow2")), {}, disk));
        QVERIFY(QDir().mkpath(bundle.filePath(QStringLiteral("Snapshots"))));
        if (!snapshotFolder.isEmpty()) {
            QVERIFY(QDir().mkpath(bundle.filePath(QStringLiteral("Snapshots/") + snapshotFolder)));
            QVERIFY(writeQEMUEngineTestFile(
                bundle.filePath(QStringLiteral("Snapshots/") + snapshotFolder + QStringLiteral("/disk.qcow2")), {},
                layer));
        }
        QCOMPARE(QEMUEngine::systemDiskLooksInstalled(bundle.filePath(QStringLiteral("disk.qcow2")),
                                                      bundle.filePath(QStringLiteral("Snapshots"))),
                 expected);
    }

    void staleInstances_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("commands"); // what QEMU received after the greeting
        // The QMP commands the stale QEMU receives after the greeting, per state: powerdown if
        // running, resume first if paused, quit if in prelaunch, and quit after an ignored
        // powerdown.
        QTest::newRow("running") << QStringLiteral("running")
                                 << QStringList{QStringLiteral("query-status"), QStringLiteral("system_powerdown")};
        QTest::newRow("paused") << QStringLiteral("paused")
                                << QStringList{QStringLiteral("query-status"), QStringLiteral("cont"),
                                               QStringLiteral("system_powerdown")};
        QTest::newRow("prelaunch") << QStringLiteral("prelaunch")
                                   << QStringList{QStringLiteral("query-status"), QStringLiteral("quit")};
        QTest::newRow("ignores the power button")
            << QStringLiteral("ignoring")
            << QStringList{QStringLiteral("query-status"), QStringLiteral("system_powerdown"), QStringLiteral("quit")};
        // A QEMU stopped by SIGSTOP handles no QMP at all, so no commands are expected. The engine
        // ends it by PID instead.
        QTest::newRow("stopped by SIGSTOP") << QStringLiteral("sigstop") << QStringList();
    }

    // A QEMU left in the runtime directory is shut down by the plan its state calls for.
    void staleInstances()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, commands);
        QTemporaryDir runtime(path(QStringLiteral("stale-XXXXXX")));
        const QString trace = runtime.filePath(QStringLiteral("trace.log"));
        // Tracing lets the test read back exactly which QMP commands the stale QEMU handled.
        QStringList extra{QStringLiteral("-trace"), QStringLiteral("handle_qmp_command"), QStringLiteral("-D"), trace};
        // `-S` keeps QEMU in prelaunch, so its status query reports that state.
        if (kind == QStringLiteral("prelaunch"))
            extra << QStringLiteral("-S");
        test::QemuWithQmp qemu;
        // The "ignoring" row uses a guest that idles through the power button. Every other row
        // uses one that honours powerdown.
        QVERIFY2(qemu.start(runtime.path(),
                            kind == QStringLiteral("ignoring") ? test::TinyGuest::idles
                                                               : test::TinyGuest::honoursPowerdown,
                            extra),
                 qPrintable(qemu.errorText()));
        // A second socket-named file that must survive. Only the QMP socket goes along with the
        // stale QEMU.
        QVERIFY(writeQEMUEngineTestFile(runtime.filePath(QStringLiteral("v.sock")), {}));
        if (kind == QStringLiteral("paused")) {
            // In the "paused" row the test pauses the VM itself over its own connection. That
            // "stop" command shows up in the trace and is removed before the comparison.
            QMPConnection connection(m_clock);
            QCOMPARE(test::driven(m_clock, connection.connect(qemu.socketPath(), 10)), QStringLiteral("ok"));
            Task<QMPObject> stopping = connection.execute(QStringLiteral("stop"), std::nullopt, std::nullopt, 10);
            QVERIFY(test::drive(m_clock, [&] { return stopping.isDone(); }));
            connection.close();
        }
        // The process is halted by signal, so it cannot answer QMP and the engine falls back to
        // its PID.
        if (kind == QStringLiteral("sigstop"))
            qemu.pause();

        const qint64 qemuPID = qemu.pid();
        LogCapture logs;
        // 5.0 goes to the engine's call and 20ms to the test driver. The call must finish "ok"
        // whichever way the QEMU ends.
        QCOMPARE(test::driven(m_clock, m_engine->stopStaleInstanceIfAny(runtime.path(), 5.0), 20ms),
                 QStringLiteral("ok"));
        // A real 20 s wait for the process to exit. The QMP socket is gone afterwards, but v.sock
        // is kept.
        QVERIFY(qemu.waitForExit(20000));
        QVERIFY(!QFileInfo::exists(qemu.socketPath()));
        QVERIFY(QFileInfo::exists(runtime.filePath(QStringLiteral("v.sock"))));
        if (kind == QStringLiteral("sigstop")) {
            QVERIFY(logs.contains(QStringLiteral("The leftover QEMU (pid %1) does not answer QMP; stopping it by pid")
                                      .arg(qemuPID),
                                  QStringLiteral("QEMUEngine")));
            return;
        }
        QVERIFY(logs.contains(QStringLiteral("A QEMU left from an earlier session still holds this VM; stopping it first"),
                              QStringLiteral("QEMUEngine")));
        QStringList received = test::tracedQMPCommands(trace);
        qInfo("QEMU received: %s", qPrintable(received.join(QLatin1Char(','))));
        // Every QMP connection, the test's and the engine's, begins with qmp_capabilities. Those
        // are dropped so only the shutdown sequence is compared.
        received.removeAll(QStringLiteral("qmp_capabilities"));
        if (kind == QStringLiteral("paused"))
            received.removeFirst(); // the test's own "stop"
        QCOMPARE(received, commands);
    }

    void staleShutdownPlan_data()
    {
        QTest::addColumn<std::optional<QString>>("state");
        QTest::addColumn<QString>("plan");
        // The state names match by exact case. "Running" with a capital letter is treated like no
        // answer and falls back to quit, while "suspended" powers down like "running".
        QTest::newRow("running") << std::optional<QString>(QStringLiteral("running"))
                                 << QStringLiteral("powerDown");
        QTest::newRow("suspended") << std::optional<QString>(QStringLiteral("suspended"))
                                   << QStringLiteral("powerDown");
        QTest::newRow("paused") << std::optional<QString>(QStringLiteral("paused"))
                                << QStringLiteral("resumeAndPowerDown");
        QTest::newRow("Running") << std::optional<QString>(QStringLiteral("Running"))
                                 << QStringLiteral("quit");
        QTest::newRow("no answer") << std::optional<QString>() << QStringLiteral("quit");
    }

    void staleShutdownPlan()
    {
        QFETCH(std::optional<QString>, state);
        QFETCH(QString, plan);
        // Compares the plan's string form, so each row can name the plan as text.
        QCOMPARE(toString(QEMUEngine::staleShutdownPlan(state)), plan);
    }

    // Once per run the sweep ends orphaned QEMUs and removes directories whose owner is gone;
    // it never signals a process that is not QEMU nor one whose parent is this program.
    void orphanSweep()
    {
        // The sweep is given `root`, while the runtime folders are made under its "hlv" subfolder.
        const QString root = path(QStringLiteral("sweep"));
        const QDir base(root + QStringLiteral("/hlv"));
        QVERIFY(QDir().mkpath(base.path()));
        // Six folders for six cases: a daemonized QEMU, a child QEMU of this process, a non-QEMU
        // listener, a dead owner, this process as owner, and no socket at all.
        for (const char *name : {"orphan", "child", "fake", "ownergone", "ownerme", "nosock"})
            QVERIFY(base.mkdir(QString::fromLatin1(name)));
        // A regular file among the folders. The sweep must neither delete it nor treat it as a
        // folder being swept.
        QVERIFY(writeQEMUEngineTestFile(base.filePath(QStringLiteral("plain.txt")), "x"));

        // A QEMU that double-forked away from the test: its parent is no longer this program.
        // The test process adopts orphans of its children; not this one.
        QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 0) == 0);
        // If a check below returns early, the guard turns subreaping back on so later tests still
        // adopt their orphans.
        const auto adoptAgain = qScopeGuard([] { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1); });
        // The daemonized QEMU's QMP socket and PID file. The socket lives inside the orphan folder
        // so the sweep finds it there.
        const QString orphanSocket = base.filePath(QStringLiteral("orphan/q.sock"));
        const QString pidFile = base.filePath(QStringLiteral("orphan.pid"));
        QVERIFY(writeQEMUEngineTestFile(base.filePath(QStringLiteral("orphan/guest.bin")),
                                        test::tinyGuestImage(test::TinyGuest::honoursPowerdown)));
        // `-daemonize` makes QEMU fork and the launched process exit, so runTool returns once the
        // daemon is set up and has written its PID to the file.
        QVERIFY(runQEMUEngineTestTool(
            test::qemuSystemProgram(),
            QStringList{QStringLiteral("-M"), QStringLiteral("virt"), QStringLiteral("-accel"), QStringLiteral("tcg"),
             QStringLiteral("-cpu"), QStringLiteral("max"), QStringLiteral("-m"), QStringLiteral("256M"),
             QStringLiteral("-nodefaults"), QStringLiteral("-display"), QStringLiteral("none"),
             QStringLiteral("-qmp"), QStringLiteral("unix:%1,server=on,wait=off").arg(orphanSocket),
             QStringLiteral("-daemonize"), QStringLiteral("-pidfile"), pidFile}
                + test::tinyGuestArguments(test::TinyGuest::honoursPowerdown,
                                           base.filePath(QStringLiteral("orphan/guest.bin")))));
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
        QFile pidText(pidFile);
        QVERIFY(pidText.open(QIODevice::ReadOnly));
        // The daemon's PID, read from the file. A value above 1 rules out an empty or unreadable
        // file.
        const pid_t orphanPID = pid_t(pidText.readAll().trimmed().toInt());
        QVERIFY(orphanPID > 1);
        // If the sweep fails to end the daemon, the scope guard still kills it so no stray QEMU
        // outlives the test.
        const auto killOrphan = qScopeGuard([orphanPID] { ::kill(orphanPID, SIGKILL); });

        // A QEMU started directly by the test. Its parent is this program, so the sweep must leave
        // it running.
        test::QemuWithQmp child;
        QVERIFY2(child.start(base.filePath(QStringLiteral("child")), test::TinyGuest::honoursPowerdown),
                 qPrintable(child.errorText()));
        // Something other than QEMU listens on this socket. The sweep must not signal it, and its
        // folder stays.
        test::FakeQmpPeer fake;
        QVERIFY(fake.start(base.filePath(QStringLiteral("fake/q.sock"))));

        // Sockets nobody listens on, with an owner that is gone (above the kernel's largest
        // process id) and one that is this process.
        for (const char *name : {"ownergone", "ownerme"})
            QVERIFY(writeQEMUEngineTestFile(base.filePath(QString::fromLatin1(name) + QStringLiteral("/q.sock")), {}));
        // Owner records for the two socket-only folders. The first gives a PID no process can
        // have, the second gives this process.
        QEMURuntimeDirectory::writeOwner(base.filePath(QStringLiteral("ownergone")), qint32(4194304 + 7));
        QEMURuntimeDirectory::writeOwner(base.filePath(QStringLiteral("ownerme")),
                                         qint32(QCoreApplication::applicationPid()));

        LogCapture logs;
        // The sweep runs in the background. The orphan folder is reported as being swept at once,
        // while the regular file never is.
        m_engine->sweepOrphanedInstances(root);
        QVERIFY(m_engine->isSweeping(base.filePath(QStringLiteral("orphan"))));
        QVERIFY(!m_engine->isSweeping(base.filePath(QStringLiteral("plain.txt"))));
        // The wait ends only when none of the six folders is still being swept.
        QVERIFY(driveUntil([&] {
            for (const char *name : {"orphan", "child", "fake", "ownergone", "ownerme", "nosock"}) {
                if (m_engine->isSweeping(base.filePath(QString::fromLatin1(name))))
                    return false;
            }
            return true;
        }));

        // The orphan's folder is removed and its process exits. The log names its PID and folder.
        QVERIFY(!base.exists(QStringLiteral("orphan")));
        QVERIFY(driveUntil([&] { return ::kill(orphanPID, 0) != 0; }));
        QVERIFY(logs.contains(QStringLiteral("Cleaning up a QEMU left from an earlier session (pid %1, folder orphan)")
                                  .arg(orphanPID),
                              QStringLiteral("QEMUEngine")));
        // The child QEMU and its folder stay, and the log explains why by naming its PID.
        QVERIFY(base.exists(QStringLiteral("child")));
        QVERIFY(child.isRunning());
        QVERIFY(logs.contains(QStringLiteral("The process in runtime folder child (pid %1) is not an orphan; leaving it")
                                  .arg(child.pid()),
                              QStringLiteral("QEMUEngine")));
        QVERIFY(base.exists(QStringLiteral("fake")));
        QVERIFY(fake.isRunning());
        // The folder whose owner is gone is removed. The one owned by this process, and the one
        // without a socket, are kept.
        QVERIFY(!base.exists(QStringLiteral("ownergone")));
        QVERIFY(base.exists(QStringLiteral("ownerme")));
        QVERIFY(base.exists(QStringLiteral("nosock")));
        QVERIFY(QFileInfo::exists(base.filePath(QStringLiteral("plain.txt"))));

        // Once per run.
        QVERIFY(base.mkdir(QStringLiteral("later")));
        // A new leftover folder with a QMP socket, made after the first sweep.
        QVERIFY(writeQEMUEngineTestFile(base.filePath(QStringLiteral("later/q.sock")), {}));
        // A second call in the same run does nothing. The new folder is never swept and stays.
        m_engine->sweepOrphanedInstances(root);
        QVERIFY(!m_engine->isSweeping(base.filePath(QStringLiteral("later"))));
        QVERIFY(base.exists(QStringLiteral("later")));
    }
};

} // namespace halvane

HALVANE_TEST_MAIN(halvane::TestQEMUEngine)
#include "tst_qemuengine.moc"
