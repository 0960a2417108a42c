#include "engine/VMBundle.h"
#include "engine/qemu/VZQEMUBackend.h"
#include "platform/virtualization/VZVirtualMachine.h"
#include "support/EngineUnderTest.h"
#include "support/PowerControllerFixture.h"
#include "support/TestSupport.h"

#include <QDeadlineTimer>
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

// A real ARM64 Linux the way the application runs one: a Linux VM's record and bundle, its
// installer disc as the record's pending installer image, a start through the power
// controller onto the engine, whose machine runs on QEMU (UEFI from AAVMF, the disc on USB,
// the serial console in the bundle's "console.log"). The installer's first question shows
// that the kernel, its initial RAM disk and the installer itself ran.
void TestVZQemuLinuxBoot::installerReachesItsFirstScreen()
{
    if (!VZEngineOnQEMUUnderTest::available() || !QFile::exists(QDir(linuxBootInstaller).filePath(QStringLiteral("linux"))))
        QSKIP("qemu-system-aarch64, AAVMF or debian-installer-12-netboot-arm64 is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString problem = makeInstallerDisc(dir.path());
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    PowerControllerFixture f(EngineParameter::virtualizationOnQEMU);
    // The real UEFI firmware in place of the row's tiny guest (the fixture puts it back).
    qunsetenv("HALVANE_QEMU_FIRMWARE");
    auto vm = f.addVM(QStringLiteral("Debian"), VMOSType::linux, [](HalvaneVMConfig &config) {
        config.serialConsole = true;
        config.linuxClipboard = true;
        config.memoryBytes = 1024ull * 1024 * 1024;
    });
    vm->setPendingInstallerImagePath(dir.filePath(QStringLiteral("installer.iso")));
    f.context().save();

    f.under->drive(f.power->startVM(vm));
    QCOMPARE(vm->status(), VMStatus::running);
    const auto status = f.engine().status(vm->id());
    QVERIFY(status && *status == VMStatus::running);

    const QString consolePath = f.bundleOf(*vm).filePath(VMBundle::consoleLogFileName);
    auto console = [&consolePath] {
        QFile file(consolePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QDeadlineTimer limit(600000);
    while (!console().contains("Select a language") && !limit.hasExpired() && vm->status() == VMStatus::running)
        f.under->step();
    const bool reached = console().contains("Select a language");
    if (!reached)
        qWarning("console.log ends with: %s", console().right(2000).constData());
    QVERIFY(reached);
    QVERIFY(console().contains("Linux version"));
    // The guest's screen is the emulator's: the display clients reach it over RFB.
    const std::optional<GuestDisplayHandle> display = f.engine().displayHandle(vm->id());
    QVERIFY(display && display->source.kind() == GuestDisplaySource::Kind::vnc);
    QVERIFY(QFileInfo(display->source.socketPath()).exists());
    // A Linux VM shares its clipboard: the display's agent channel has the guest's SPICE port.
    QVERIFY(display->sharesClipboard);
    QVERIFY(display->source.agentSocketPath() && QFileInfo(*display->source.agentSocketPath()).exists());

    f.under->drive(f.power->stopVM(vm, true));
    QCOMPARE(vm->status(), VMStatus::stopped);
    QVERIFY(!f.engine().status(vm->id()) || *f.engine().status(vm->id()) == VMStatus::stopped);
}

HALVANE_TEST_MAIN(TestVZQemuLinuxBoot)
#include "tst_vzqemulinuxboot.moc"
