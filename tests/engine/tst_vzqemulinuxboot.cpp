#include "engine/FirmwareBootReport.h"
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

// An EFI system partition (FAT, no partition table) as a removable disc image: the Debian
// netboot's shim as the removable-media loader with its signed GRUB beside it, or that GRUB as
// the loader itself. Both GRUBs stop at their prompt: no menu comes with them.
QString makeBootPartition(const QString &path, bool throughShim)
{
    QString problem = linuxBootRun(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), path, QStringLiteral("8192")});
    if (problem.isEmpty())
        problem = linuxBootRun(QStringLiteral("mmd"), {QStringLiteral("-i"), path, QStringLiteral("::/EFI"), QStringLiteral("::/EFI/BOOT")});
    const QString loader = QDir(linuxBootInstaller).filePath(throughShim ? QStringLiteral("bootnetaa64.efi")
                                                                         : QStringLiteral("grubaa64.efi"));
    if (problem.isEmpty())
        problem = linuxBootRun(QStringLiteral("mcopy"), {QStringLiteral("-i"), path, loader, QStringLiteral("::/EFI/BOOT/BOOTAA64.EFI")});
    if (problem.isEmpty() && throughShim)
        problem = linuxBootRun(QStringLiteral("mcopy"), {QStringLiteral("-i"), path,
                                                          QDir(linuxBootInstaller).filePath(QStringLiteral("grubaa64.efi")),
                                                          QStringLiteral("::/EFI/BOOT/grubaa64.efi")});
    return problem;
}

// The command line of the running QEMU whose arguments name `needle`, as the kernel has it.
QStringList linuxBootQemuCommandLine(const QString &needle)
{
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray raw = file.readAll();
        if (!raw.contains("qemu-system-aarch64") || !raw.contains(needle.toUtf8()))
            continue;
        QStringList arguments;
        for (const QByteArray &argument : raw.split('\0'))
            arguments << QString::fromUtf8(argument);
        return arguments;
    }
    return {};
}

QByteArray linuxBootConsole(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestVZQemuLinuxBoot : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void installerReachesItsFirstScreen();
    void secureBootStartsSignedMediaOnly();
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

// Secure Boot on a Linux VM is the firmware with Microsoft's keys: media whose loader is signed
// for them (shim, then its GRUB) boots, media that starts GRUB directly is refused and the
// notice says what to do, whether or not the VM keeps its console. Turned off, the same
// media boots, on the plain firmware with variables made afresh. Every boot stops as soon as
// the console shows the outcome.
void TestVZQemuLinuxBoot::secureBootStartsSignedMediaOnly()
{
    if (!VZEngineOnQEMUUnderTest::available() || !QFile::exists(QStringLiteral("/usr/share/AAVMF/AAVMF_VARS.ms.fd"))
        || !QFile::exists(QDir(linuxBootInstaller).filePath(QStringLiteral("bootnetaa64.efi"))))
        QSKIP("qemu-system-aarch64, AAVMF or debian-installer-12-netboot-arm64 is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString signedMedia = dir.filePath(QStringLiteral("shim.img"));
    const QString unsignedMedia = dir.filePath(QStringLiteral("grub.img"));
    QString problem = makeBootPartition(signedMedia, true);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    problem = makeBootPartition(unsignedMedia, false);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    PowerControllerFixture f(EngineParameter::virtualizationOnQEMU);
    qunsetenv("HALVANE_QEMU_FIRMWARE");
    auto vmSigned = f.addVM(QStringLiteral("Signed"), VMOSType::linux, [](HalvaneVMConfig &config) {
        config.linuxSecureBoot = true;
        config.serialConsole = true;
    });
    auto vmUnsigned = f.addVM(QStringLiteral("Unsigned"), VMOSType::linux, [](HalvaneVMConfig &config) {
        config.linuxSecureBoot = true; // and no console kept: the firmware is read all the same
    });
    vmSigned->setPendingInstallerImagePath(signedMedia);
    vmUnsigned->setPendingInstallerImagePath(unsignedMedia);
    f.context().save();
    const QString signedConsole = f.bundleOf(*vmSigned).filePath(VMBundle::consoleLogFileName);
    const QString unsignedStore = f.bundleOf(*vmUnsigned).filePath(VMBundle::efiVariablesFileName);

    f.under->drive(f.power->startVM(vmSigned));
    f.under->drive(f.power->startVM(vmUnsigned));
    QCOMPARE(vmSigned->status(), VMStatus::running);
    QCOMPARE(vmUnsigned->status(), VMStatus::running);

    // The real command line: the code and the variables made from the template with
    // Microsoft's keys.
    const QStringList secure = linuxBootQemuCommandLine(unsignedStore + QStringLiteral(".qemu-vars-ms"));
    QVERIFY2(secure.contains(QStringLiteral("if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/AAVMF/AAVMF_CODE.ms.fd")),
             qPrintable(secure.join(u' ')));
    QVERIFY(!QFileInfo::exists(unsignedStore + QStringLiteral(".qemu-vars")));

    QDeadlineTimer limit(300000);
    const auto refused = [&] { return FirmwareBootNotices::shared().problem(vmUnsigned->id()).has_value(); };
    while (!(linuxBootConsole(signedConsole).contains("Welcome to GRUB!") && refused()) && !limit.hasExpired())
        f.under->step();
    QVERIFY2(linuxBootConsole(signedConsole).contains("Welcome to GRUB!"), linuxBootConsole(signedConsole).right(2000).constData());
    QCOMPARE(FirmwareBootNotices::shared().problem(vmSigned->id()), std::nullopt);
    const std::optional<FirmwareBootProblem> notice = FirmwareBootNotices::shared().problem(vmUnsigned->id());
    QVERIFY(notice);
    QCOMPARE(notice->kind, FirmwareBootProblem::Kind::mediaRefused);
    QVERIFY2(notice->evidence.endsWith(QStringLiteral(": Access Denied")), qPrintable(notice->evidence));
    QCOMPARE(vmUnsigned->status(), VMStatus::running); // the guest sits in its boot menu

    f.under->drive(f.power->stopVM(vmSigned, true));
    f.under->drive(f.power->stopVM(vmUnsigned, true));
    QCOMPARE(FirmwareBootNotices::shared().problem(vmUnsigned->id()), std::nullopt);

    // Secure Boot off: the next start has the plain firmware, its variables start afresh, and
    // the unsigned GRUB boots.
    const VMBundle bundle = f.bundleOf(*vmUnsigned);
    HalvaneVMConfig config = bundle.readConfig();
    config.linuxSecureBoot = false;
    config.serialConsole = true;
    config.write(bundle.filePath(VMBundle::configFileName));
    f.under->drive(f.power->startVM(vmUnsigned));
    QCOMPARE(vmUnsigned->status(), VMStatus::running);
    const QStringList plain = linuxBootQemuCommandLine(unsignedStore + QStringLiteral(".qemu-vars"));
    QVERIFY2(plain.contains(QStringLiteral("if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/AAVMF/AAVMF_CODE.fd")),
             qPrintable(plain.join(u' ')));
    QVERIFY(!QFileInfo::exists(unsignedStore + QStringLiteral(".qemu-vars-ms")));
    const QString unsignedConsole = bundle.filePath(VMBundle::consoleLogFileName);
    limit.setRemainingTime(300000);
    while (!linuxBootConsole(unsignedConsole).contains("Welcome to GRUB!") && !limit.hasExpired())
        f.under->step();
    QVERIFY2(linuxBootConsole(unsignedConsole).contains("Welcome to GRUB!"),
             linuxBootConsole(unsignedConsole).right(2000).constData());
    QCOMPARE(FirmwareBootNotices::shared().problem(vmUnsigned->id()), std::nullopt);
    f.under->drive(f.power->stopVM(vmUnsigned, true));
}

HALVANE_TEST_MAIN(TestVZQemuLinuxBoot)
#include "tst_vzqemulinuxboot.moc"
