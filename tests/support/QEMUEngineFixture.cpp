/*
 * Prepares a QEMUEngine over real host programs for tests and drives it on a manual clock. setUp()
 * checks the temporary folder and the programs, then makes an owner-only runtime root and points
 * XDG_RUNTIME_DIR at it. It then writes the firmware files, fills resources and builds the engine
 * through makeEngine(). Every engine made there shares the fixture's clock, defaults and
 * guest-tools registry. shutDown(), which the destructor also runs, stops whatever VMs are still
 * running.
 */
#include "support/QEMUEngineFixture.h"

#include "engine/qemu/GraphicsSandboxGroup.h"
#include "support/QemuPeers.h"
#include "support/SupervisorDriving.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>

namespace halvane::test {

QEMUEngineFixture::~QEMUEngineFixture()
{
    shutDown();
}

void QEMUEngineFixture::shutDown()
{
    // Does nothing before setUp() has made an engine, or once no VM runs.
    if (!engine || !engine->hasRunningVMs())
        return;
    Task<void> stopping = engine->shutdownAll(5);
    // The stop task only progresses while the manual clock is moved, so the clock is driven until
    // the task reports done.
    drive(clock, [&] { return stopping.isDone(); });
}

QString QEMUEngineFixture::missingPrograms()
{
    if (qemuSystemProgram().isEmpty() || swtpmProgram().isEmpty() ||
        !QFileInfo::exists(QStringLiteral("/usr/bin/qemu-img")))
        return QStringLiteral("QEMU, qemu-img and swtpm are needed");
    return {};
}

QString QEMUEngineFixture::setUp()
{
    if (!dir.isValid())
        return QStringLiteral("no temporary folder");
    if (const QString missing = missingPrograms(); !missing.isEmpty())
        return missing;
    const QString qemu = qemuSystemProgram();
    const QString swtpm = swtpmProgram();

    // Runtime directories of this test process only.
    runRoot = path(QStringLiteral("run"));
    // mkpath also succeeds on an existing folder, so chmod runs every time and forces mode 0700.
    if (!QDir().mkpath(runRoot) || ::chmod(QFile::encodeName(runRoot).constData(), 0700) != 0)
        return QStringLiteral("cannot make the runtime root");
    // Set for the whole test process, so engines made later place their runtime directories under
    // runRoot, where runtimeDirectories() looks.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runRoot));

    const QByteArray firmware = tinyFlashGuestImage(FlashGuest::powersOffAtOnce);
    // The same code is written to a 64 MiB flash.fd and a 1 MiB short-flash.fd, and writeFile's
    // resize pads each one. vars.fd is empty data resized to 64 MiB.
    if (!writeFile(path(QStringLiteral("flash.fd")), firmware, flashSize) ||
        !writeFile(path(QStringLiteral("short-flash.fd")), firmware, 1024 * 1024) ||
        !writeFile(path(QStringLiteral("vars.fd")), {}, flashSize))
        return QStringLiteral("cannot write the firmware files");

    resources.executable = qemu;
    resources.imageTool = QEMURuntimeResources::imageToolBeside(qemu);
    if (!QFileInfo::exists(resources.imageTool))
        resources.imageTool = QStringLiteral("/usr/bin/qemu-img");
    resources.firmwareCode = path(QStringLiteral("flash.fd"));
    resources.nvramTemplate = path(QStringLiteral("vars.fd"));
    resources.swtpm = swtpm;
    if (QFileInfo::exists(QStringLiteral("/usr/share/qemu")))
        resources.dataDirectory = QStringLiteral("/usr/share/qemu");

    defaults = std::make_unique<UserDefaults>(path(QStringLiteral("defaults.json")));
    engine = makeEngine(resources);
    return {};
}

std::unique_ptr<QEMUEngine>
QEMUEngineFixture::makeEngine(std::optional<QEMURuntimeResources> engineResources,
                              QEMUEngine::SystemVersion version)
{
    QEMUEngine::Environment environment;
    environment.clock = &clock;
    environment.defaults = defaults.get();
    environment.guestTools = &guestTools;
    if (adjustEnvironment)
        adjustEnvironment(environment);
    // The resources are captured by value, so the engine gets the same optional, possibly empty,
    // every time it asks.
    return std::make_unique<QEMUEngine>([engineResources] { return engineResources; }, version,
                                        GraphicsSandboxGroup::Requirement::notNeeded(),
                                        environment);
}

HalvaneVMConfig QEMUEngineFixture::windowsConfig()
{
    HalvaneVMConfig config;
    config.os = VMOSType::windows;
    config.cpuCount = 1;
    config.memoryBytes = 256ull << 20;
    config.macAddress = QStringLiteral("52:54:00:12:34:56");
    config.display = VMDisplayConfig{1024, 768, 96};
    config.windowsPlatform = WindowsPlatformIdentity{QStringLiteral("virt-7.2"), true, true};
    // Off unless a test asks for it: the SSH ports are one range on the host, so a forward would
    // make every launch depend on what other programs (and tests running beside this one) hold,
    // and rewrite "config.json" when the preferred port is taken.
    config.windowsSSH = WindowsSSHConfig{false, 0};
    return config;
}

VMBundle QEMUEngineFixture::makeBundle(const QString &name, const HalvaneVMConfig &config)
{
    const QString directory = path(QStringLiteral("bundles/") + name);
    // A failed folder or disk only produces a warning; config.json is still written and the bundle
    // is still returned.
    if (!QDir().mkpath(directory) ||
        !runTool(resources.imageTool,
                 {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                  QStringLiteral("qcow2"), directory + QStringLiteral("/disk.qcow2"),
                  QStringLiteral("64M")}))
        qWarning("cannot make the bundle %s", qPrintable(directory));
    config.write(directory + QStringLiteral("/config.json"));
    return VMBundle(directory);
}

QStringList QEMUEngineFixture::runtimeDirectories() const
{
    // Lists only the subfolders of runRoot/hlv; the list is empty when that folder does not exist.
    return QDir(runRoot + QStringLiteral("/hlv")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

bool QEMUEngineFixture::driveUntil(const std::function<bool()> &condition)
{
    return drive(clock, condition);
}

QString QEMUEngineFixture::driven(Task<void> task)
{
    return test::driven(clock, std::move(task));
}

bool QEMUEngineFixture::runTool(const QString &program, const QStringList &arguments,
                                QByteArray *output)
{
    QProcess process;
    process.start(program, arguments);
    // A 60 s time-out, a crash or a non-zero exit code each count as failure; output is read only
    // on success.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return false;
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

bool QEMUEngineFixture::writeFile(const QString &path, const QByteArray &data, qint64 size)
{
    QFile file(path);
    // A short write counts as failure. With the default size of -1, the file keeps the length of
    // data; otherwise resize extends or truncates it to size.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        return false;
    return size < 0 || file.resize(size);
}

} // namespace halvane::test
