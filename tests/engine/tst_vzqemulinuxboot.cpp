#include "engine/qemu/VZQEMUBackend.h"
#include "platform/virtualization/VZSimulation.h"
#include "platform/virtualization/VZVirtualMachine.h"
#include "support/QemuPeers.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;
using namespace halvane::test;
using namespace std::chrono_literals;

namespace {

const QString linuxBootInstaller =
    QStringLiteral("/usr/lib/debian-installer/images/12/arm64/text/debian-installer/arm64");

// The installer's GRUB looks for its menu beside its own folder on the boot disc.
const QByteArray linuxBootMenu = "set timeout=0\n"
                                 "set default=0\n"
                                 "menuentry 'Install' {\n"
                                 "    linux /debian-installer/arm64/linux console=ttyAMA0 ---\n"
                                 "    initrd /debian-installer/arm64/initrd.gz\n"
                                 "}\n";

QString linuxBootRun(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MTOOLS_SKIP_CHECK"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + QStringLiteral(": ") + QString::fromUtf8(process.readAll());
    return {};
}

// A UEFI installer disc: an ISO 9660 tree with the installer's kernel, initial RAM disk and
// menu, and an EFI system partition holding its GRUB as the removable-media loader.
QString makeInstallerDisc(const QString &folder)
{
    const QDir dir(folder);
    const QString tree = dir.filePath(QStringLiteral("tree/debian-installer/arm64/grub"));
    QDir().mkpath(tree);
    QFile menu(QDir(tree).filePath(QStringLiteral("grub.cfg")));
    if (!menu.open(QIODevice::WriteOnly) || menu.write(linuxBootMenu) < 0)
        return QStringLiteral("cannot write the menu");
    menu.close();
    for (const QString &name : {QStringLiteral("linux"), QStringLiteral("initrd.gz")}) {
        if (!QFile::copy(QDir(linuxBootInstaller).filePath(name),
                         dir.filePath(QStringLiteral("tree/debian-installer/arm64/") + name)))
            return QStringLiteral("cannot copy ") + name;
    }
    const QString esp = dir.filePath(QStringLiteral("esp.img"));
    QString problem = linuxBootRun(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), esp, QStringLiteral("8192")});
    if (problem.isEmpty())
        problem = linuxBootRun(QStringLiteral("mmd"), {QStringLiteral("-i"), esp, QStringLiteral("::/EFI"), QStringLiteral("::/EFI/BOOT")});
    if (problem.isEmpty())
        problem = linuxBootRun(QStringLiteral("mcopy"), {QStringLiteral("-i"), esp,
                                                          QDir(linuxBootInstaller).filePath(QStringLiteral("grubaa64.efi")),
                                                          QStringLiteral("::/EFI/BOOT/BOOTAA64.EFI")});
    if (problem.isEmpty())
        problem = linuxBootRun(QStringLiteral("xorriso"),
                               {QStringLiteral("-as"), QStringLiteral("mkisofs"), QStringLiteral("-o"),
                                dir.filePath(QStringLiteral("installer.iso")), QStringLiteral("-append_partition"),
                                QStringLiteral("2"), QStringLiteral("0xef"), esp, QStringLiteral("-e"),
                                QStringLiteral("--interval:appended_partition_2:all::"), QStringLiteral("-no-emul-boot"),
                                dir.filePath(QStringLiteral("tree"))});
    return problem;
}

} // namespace

class TestVZQemuLinuxBoot : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void installerReachesItsFirstScreen();
};

// A real ARM64 Linux: UEFI from AAVMF, the installer disc on USB, its console in
// "console.log". The installer's first question shows that the kernel, its initial RAM
// disk and the installer itself ran.
void TestVZQemuLinuxBoot::installerReachesItsFirstScreen()
{
    if (qemuSystemProgram().isEmpty() || !QFile::exists(QDir(linuxBootInstaller).filePath(QStringLiteral("linux"))))
        QSKIP("qemu-system-aarch64 or debian-installer-12-netboot-arm64 is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString problem = makeInstallerDisc(dir.path());
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    VZQEMUBackend::install();
    VZSimulation::Settings settings;
    settings.backend = VZMachineBackendChoice::qemu;
    VZSimulation::Override onQemu(settings);

    VZVirtualMachineConfiguration config;
    config.setCpuCount(2);
    config.setMemorySize(1024ull * 1024 * 1024);
    auto bootLoader = std::make_shared<VZEFIBootLoader>();
    bootLoader->setVariableStore(VZEFIVariableStore::create(dir.filePath(QStringLiteral("efi_vars.fd"))));
    config.setBootLoader(bootLoader);
    config.setPlatform(std::make_shared<VZGenericPlatformConfiguration>());
    config.setStorageDevices({std::make_shared<VZUSBMassStorageDeviceConfiguration>(
        std::make_shared<VZDiskImageStorageDeviceAttachment>(dir.filePath(QStringLiteral("installer.iso")), true))});
    const QString consolePath = dir.filePath(QStringLiteral("console.log"));
    auto log = std::make_shared<QFile>(consolePath);
    QVERIFY(log->open(QIODevice::WriteOnly | QIODevice::Truncate));
    auto port = std::make_shared<VZVirtioConsoleDeviceSerialPortConfiguration>();
    port->setAttachment(std::make_shared<VZFileHandleSerialPortAttachment>(nullptr, log));
    config.setSerialPorts({port});

    VZVirtualMachine machine(config);
    runTask(machine.start(), 120s);
    QCOMPARE(machine.state(), VZVirtualMachine::State::running);

    auto console = [&consolePath] {
        QFile file(consolePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const bool reached = QTest::qWaitFor([&] { return console().contains("Select a language"); }, 600000);
    if (!reached)
        qWarning("console.log ends with: %s", console().right(2000).constData());
    QVERIFY(reached);
    QVERIFY(console().contains("Linux version"));

    runTask(machine.stop(), 60s);
    QCOMPARE(machine.state(), VZVirtualMachine::State::stopped);
}

HALVANE_TEST_MAIN(TestVZQemuLinuxBoot)
#include "tst_vzqemulinuxboot.moc"
