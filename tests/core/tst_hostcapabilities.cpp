// What the host offers, read from a folder laid out like one: the system, the processor and
// memory, KVM, the programs and firmware with their versions, the bridge helper, and the D-Bus
// answers (Secret Service, logind's lock) from a private bus.

#include "core/host/HostCapabilities.h"
#include "support/FakeHostRoot.h"
#include "support/HostDBusPeers.h"
#include "support/TestSupport.h"

#include <QFuture>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

using namespace halvane;
using Component = HostCapabilities::Component;
using KvmState = HostCapabilities::KvmState;
using FakeKvm = test::FakeHostRoot::Kvm;

// These registrations let the fake KVM setting and the KVM state serve as QTest data columns.
Q_DECLARE_METATYPE(halvane::test::FakeHostRoot::Kvm)
Q_DECLARE_METATYPE(halvane::HostCapabilities::KvmState)

namespace {

// Turns an absent version into "none", so comparisons can treat a missing version like any other
// text.
QString hostVersionText(const std::optional<QVersionNumber> &version)
{
    return version ? version->toString() : QStringLiteral("none");
}

} // namespace

class HostCapabilitiesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void osRelease_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("versionID");
        QTest::addColumn<QString>("prettyName");
        QTest::addColumn<QStringList>("idLike");
        // Double-quoted values are unquoted, and without ID_LIKE the list is empty.
        QTest::newRow("debian 12") << QByteArray("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                                 "VERSION_ID=\"12\"\nID=debian\n")
                                   << "debian" << "12" << "Debian GNU/Linux 12 (bookworm)" << QStringList();
        // Comment and blank lines are skipped, single quotes behave like double quotes, and a
        // one-word ID_LIKE gives a one-element list.
        QTest::newRow("ubuntu, single quotes and comments")
            << QByteArray("# generated\n\nNAME='Ubuntu'\nVERSION_ID='24.04'\nID=ubuntu\nID_LIKE=debian\n"
                          "PRETTY_NAME='Ubuntu 24.04 LTS'\n")
            << "ubuntu" << "24.04" << "Ubuntu 24.04 LTS" << QStringList{"debian"};
        // Backslash escapes inside double quotes give a literal quote and dollar sign. A missing
        // VERSION_ID is empty, and ID_LIKE is split on spaces.
        QTest::newRow("escapes inside double quotes")
            << QByteArray("NAME=\"Say \\\"hi\\\" \\$HOME\"\nID=odd\nID_LIKE=\"rhel fedora\"\n")
            << "odd" << "" << "Say \"hi\" $HOME" << QStringList{"rhel", "fedora"};
        // With no keys at all, id and prettyName fall back to "linux" and "Linux".
        QTest::newRow("empty: the os-release defaults") << QByteArray("\n") << "linux" << "" << "Linux" << QStringList();
        // A line without '=' or with an empty key is ignored without affecting the valid lines
        // after it.
        QTest::newRow("lines without a value are skipped")
            << QByteArray("garbage\n=x\nID=arch\n") << "arch" << "" << "Linux" << QStringList();
    }

    void osRelease()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, id);
        QFETCH(QString, versionID);
        QFETCH(QString, prettyName);
        QFETCH(QStringList, idLike);
        const HostCapabilities::OperatingSystem os = HostCapabilities::parseOsRelease(text);
        QCOMPARE(os.id, id);
        QCOMPARE(os.versionID, versionID);
        QCOMPARE(os.prettyName, prettyName);
        QCOMPARE(os.idLike, idLike);
    }

    // The facts a fake root gives, and where they come from when the file is missing.
    void systemFacts()
    {
        test::FakeHostRoot root;
        const auto empty = root.capabilities();
        // An empty root gives no operating system, an empty architecture, a processor count of 1
        // and zero memory.
        QVERIFY(!empty->operatingSystem());
        QCOMPARE(empty->architecture(), QString());
        QCOMPARE(empty->processorCount(), 1);
        QCOMPARE(empty->physicalMemory(), quint64(0));
        QCOMPARE(empty->processorModel(), QString());

        root.debian12().architecture("aarch64");
        // The expected values are debian12's, so this ID=ignored file in /usr/lib must not win
        // over what debian12 set.
        root.file(QStringLiteral("/usr/lib/os-release"), "ID=ignored\n");
        // Two processor entries give a count of 2. The model name is the one the entries share.
        root.file(QStringLiteral("/proc/cpuinfo"), "processor\t: 0\nmodel name\t: Example CPU @ 3.0GHz\n\n"
                                                   "processor\t: 1\nmodel name\t: Example CPU @ 3.0GHz\n");
        // MemTotal is in kB and is multiplied by 1024, giving 16314336 × 1024 = 16705880064 bytes.
        // MemFree is ignored.
        root.file(QStringLiteral("/proc/meminfo"), "MemTotal:       16314336 kB\nMemFree:  1 kB\n");
        root.file(QStringLiteral("/sys/class/dmi/id/product_name"), "Example Board\n");
        const auto host = root.capabilities();
        QCOMPARE(host->operatingSystem()->prettyName, QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
        QCOMPARE(host->kernelRelease(), QStringLiteral("6.1.0-18-arm64"));
        QCOMPARE(host->architecture(), QStringLiteral("aarch64"));
        QVERIFY(host->isArm64Host());
        QCOMPARE(host->processorCount(), 2);
        QCOMPARE(host->processorModel(), QStringLiteral("Example CPU @ 3.0GHz"));
        QCOMPARE(host->physicalMemory(), quint64(16314336) * 1024);
        QCOMPARE(host->hardwareModel(), QStringLiteral("Example Board"));

        // The real host answers too.
        const std::shared_ptr<const HostCapabilities> real = HostCapabilities::current();
        // The real host is checked only loosely, since its values differ from machine to machine.
        QVERIFY(!real->architecture().isEmpty());
        QVERIFY(real->physicalMemory() > 0);
        QVERIFY(real->processorCount() >= 1);
    }

    // Guests are ARM64: only an ARM64 host whose /dev/kvm opens runs them with KVM; the others
    // emulate, and only emulated guests get nested virtualization from this QEMU.
    void acceleration_data()
    {
        QTest::addColumn<QByteArray>("architecture");
        QTest::addColumn<FakeKvm>("device");
        QTest::addColumn<KvmState>("kvm");
        QTest::addColumn<bool>("accelerates");
        // Of all the rows, only aarch64 with an openable /dev/kvm accelerates guests.
        QTest::newRow("aarch64 with kvm") << QByteArray("aarch64") << FakeKvm::usable << KvmState::usable << true;
        QTest::newRow("aarch64, kvm not openable") << QByteArray("aarch64") << FakeKvm::notUsable << KvmState::notUsable
                                                   << false;
        QTest::newRow("aarch64 without kvm") << QByteArray("aarch64") << FakeKvm::absent << KvmState::absent << false;
        QTest::newRow("x86_64 with kvm") << QByteArray("x86_64") << FakeKvm::usable << KvmState::usable << false;
        QTest::newRow("x86_64 without kvm") << QByteArray("x86_64") << FakeKvm::absent << KvmState::absent << false;
    }

    void acceleration()
    {
        QFETCH(QByteArray, architecture);
        QFETCH(FakeKvm, device);
        QFETCH(KvmState, kvm);
        QFETCH(bool, accelerates);
        test::FakeHostRoot root;
        root.architecture(architecture).kvm(device);
        const auto host = root.capabilities();
        QCOMPARE(host->kvm(), kvm);
        QCOMPARE(host->acceleratesGuests(), accelerates);
        // A nested virtualization problem is reported exactly when guests are accelerated.
        QCOMPARE(host->nestedVirtualizationProblem().has_value(), accelerates);
    }

    void components()
    {
        test::FakeHostRoot root;
        const auto bare = root.capabilities();
        for (const Component component : {Component::emulator, Component::imageTool, Component::firmwareCode,
                                          Component::firmwareVariables, Component::tpmEmulator, Component::discTool,
                                          Component::sshClient, Component::secureCopy, Component::sshKeyTool})
            QVERIFY2(!bare->component(component).present, qPrintable(HostCapabilities::componentName(component)));
        // Even when absent, a component reports its default location under the root.
        QCOMPARE(bare->component(Component::emulator).path, root.at(QStringLiteral("/usr/bin/qemu-system-aarch64")));
        QCOMPARE(bare->component(Component::firmwareCode).path, root.at(QStringLiteral("/usr/share/AAVMF/AAVMF_CODE.fd")));
        QCOMPARE(bare->programVersion(Component::emulator), std::nullopt);

        root.fullInstall();
        const auto full = root.capabilities();
        for (const Component component : {Component::emulator, Component::imageTool, Component::firmwareCode,
                                          Component::firmwareVariables, Component::tpmEmulator, Component::discTool,
                                          Component::sshClient, Component::secureCopy, Component::sshKeyTool})
            QVERIFY2(full->component(component).present, qPrintable(HostCapabilities::componentName(component)));
        QCOMPARE(hostVersionText(full->programVersion(Component::emulator)), QStringLiteral("7.2.9"));
        QCOMPARE(hostVersionText(full->programVersion(Component::imageTool)), QStringLiteral("7.2.9"));
        QCOMPARE(hostVersionText(full->programVersion(Component::tpmEmulator)), QStringLiteral("0.7.1"));

        // A file that is not executable is no program; a firmware folder is no firmware.
        QVERIFY(QFile::setPermissions(root.at(QStringLiteral("/usr/bin/xorriso")), QFileDevice::ReadOwner));
        QVERIFY(!full->component(Component::discTool).present);
        root.remove(QStringLiteral("/usr/share/AAVMF/AAVMF_VARS.fd"));
        // A folder now stands where the variables file was.
        QDir().mkpath(root.at(QStringLiteral("/usr/share/AAVMF/AAVMF_VARS.fd")));
        QVERIFY(!full->component(Component::firmwareVariables).present);

        // The engine's overrides win, even set empty; qemu-img comes from beside the emulator.
        test::FakeHostRoot other;
        other.program(QStringLiteral("/q/qemu-system-aarch64"), "QEMU emulator version 9.0.1");
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("HALVANE_QEMU_BIN"), other.at(QStringLiteral("/q/qemu-system-aarch64")));
        // An empty firmware override still overrides, so firmwareCode is absent even though the
        // root holds it.
        environment.insert(QStringLiteral("HALVANE_QEMU_FIRMWARE"), QString());
        const auto overridden = root.capabilities(environment);
        QVERIFY(overridden->component(Component::emulator).present);
        QCOMPARE(hostVersionText(overridden->programVersion(Component::emulator)), QStringLiteral("9.0.1"));
        // The image tool path is derived from the emulator's folder. The other root has no
        // qemu-img there, so it is absent.
        QCOMPARE(overridden->component(Component::imageTool).path, other.at(QStringLiteral("/q/qemu-img")));
        QVERIFY(!overridden->component(Component::imageTool).present);
        QVERIFY(!overridden->component(Component::firmwareCode).present);

        QCOMPARE(HostCapabilities::debianPackage(Component::emulator), QStringLiteral("qemu-system-arm"));
        QCOMPARE(HostCapabilities::debianPackage(Component::firmwareVariables), QStringLiteral("qemu-efi-aarch64"));
        QCOMPARE(HostCapabilities::debianPackage(Component::imageTool), QStringLiteral("qemu-utils"));
        QCOMPARE(HostCapabilities::debianPackage(Component::sshKeyTool), QStringLiteral("openssh-client"));
    }

    void programVersions_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("version");
        // Only the leading version counts; the package version in parentheses is ignored.
        QTest::newRow("qemu") << QByteArray("QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18)") << 0 << "7.2.22";
        // A two-part version is filled out to three parts.
        QTest::newRow("two parts") << QByteArray("qemu-img version 8.1") << 0 << "8.1.0";
        QTest::newRow("no version in the answer") << QByteArray("usage: qemu") << 0 << "none";
        // A non-zero exit status gives no version, even with a valid line.
        QTest::newRow("failing program") << QByteArray("QEMU emulator version 7.2.0") << 1 << "none";
    }

    void programVersions()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, status);
        QFETCH(QString, version);
        test::FakeHostRoot root;
        // The fake program prints line and exits with status.
        root.program(QStringLiteral("/usr/bin/qemu-system-aarch64"), line, status);
        QCOMPARE(hostVersionText(root.capabilities()->programVersion(Component::emulator)), version);
    }

    // The real emulator, as Debian installs it, says its version.
    void realEmulatorVersion()
    {
        HostCapabilities::Sources sources;
        // An empty environment means no HALVANE_* override applies, so the host's own paths are
        // used.
        sources.environment = QProcessEnvironment();
        const HostCapabilities host(sources);
        QVERIFY2(host.component(Component::emulator).present, "qemu-system-arm must be installed");
        const std::optional<QVersionNumber> version = host.programVersion(Component::emulator);
        QVERIFY(version);
        QVERIFY(version->majorVersion() >= 7);
    }

    void bridgeHelper()
    {
        test::FakeHostRoot root;
        QCOMPARE(root.capabilities()->bridgeHelper(), HostCapabilities::BridgeHelperState::absent);
        root.program(QStringLiteral("/usr/lib/qemu/qemu-bridge-helper"));
        // A helper that is present but not setuid root is reported as notPrivileged.
        QCOMPARE(root.capabilities()->bridgeHelper(), HostCapabilities::BridgeHelperState::notPrivileged);
        // Only root can make it setuid root; a test that is not root cannot show that state.
        const QByteArray helper = QFile::encodeName(root.at(QStringLiteral("/usr/lib/qemu/qemu-bridge-helper")));
        // Only root can chown to root and set the setuid bit (04755). Otherwise the usable state
        // is simply not checked.
        if (::geteuid() == 0 && ::chown(helper.constData(), 0, 0) == 0 && ::chmod(helper.constData(), 04755) == 0)
            QCOMPARE(root.capabilities()->bridgeHelper(), HostCapabilities::BridgeHelperState::usable);
    }

    // The Secret Service is asked on the session bus the environment names, once.
    void secretService()
    {
        test::FakeHostRoot root;
        // The default environment here names no session bus, so the answer is false.
        QVERIFY(!root.capabilities()->hasSecretService()); // no session bus at all

        QTemporaryDir folder;
        test::PrivateDBusDaemon daemon;
        if (!daemon.start(folder.path()))
            QSKIP("dbus-daemon is not installed");
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), daemon.address());
        // The bus is reachable, but nobody owns the Secret Service name yet.
        QVERIFY(!root.capabilities(environment)->hasSecretService());
        QDBusConnection keyring = daemon.connect(QStringLiteral("keyring"));
        QVERIFY(test::publishSecretService(keyring));
        const auto host = root.capabilities(environment);
        QVERIFY(host->hasSecretService());
        // Unregistering after the first answer must leave this object's answer unchanged. Only a
        // new capabilities object would ask again.
        keyring.unregisterService(QStringLiteral("org.freedesktop.secrets"));
        QVERIFY(host->hasSecretService()); // kept from the first answer
    }

    // logind's LockedHint, found by process, by XDG_SESSION_ID or as the user's display session.
    void sessionLock_data()
    {
        QTest::addColumn<bool>("byPID");
        QTest::addColumn<bool>("byID");
        QTest::addColumn<bool>("byUser");
        QTest::addColumn<bool>("found");
        // Each row lets the fake answer through exactly one lookup route, and the last row through
        // none.
        QTest::newRow("the process's session") << true << false << false << true;
        QTest::newRow("the session XDG_SESSION_ID names") << false << true << false << true;
        QTest::newRow("the user's display session") << false << false << true << true;
        QTest::newRow("no session") << false << false << false << false;
    }

    void sessionLock()
    {
        QFETCH(bool, byPID);
        QFETCH(bool, byID);
        QFETCH(bool, byUser);
        QFETCH(bool, found);
        QTemporaryDir folder;
        test::PrivateDBusDaemon daemon;
        if (!daemon.start(folder.path()))
            QSKIP("dbus-daemon is not installed");
        test::FakeLogind logind;
        // These flags select which lookups the fake logind answers.
        logind.answersByPID = byPID;
        logind.answersByID = byID;
        logind.answersByUser = byUser;
        QVERIFY(logind.publish(daemon.connect(QStringLiteral("logind"))));

        test::FakeHostRoot root;
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), daemon.address());
        // The session id c2 is what the by-ID route looks up.
        environment.insert(QStringLiteral("XDG_SESSION_ID"), QStringLiteral("c2"));
        const auto host = root.capabilities(environment);
        // The calls block until the fake answers, which it does on this thread's event loop.
        const auto ask = [&host] {
            // The capture copies the shared pointer, so host stays alive while the worker thread
            // uses it.
            QFuture<std::optional<bool>> asking = QtConcurrent::run([host] { return host->sessionLocked(); });
            while (!asking.isFinished())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return asking.result();
        };
        // A found session starts unlocked, giving false; without a session the answer is nullopt.
        QCOMPARE(ask(), found ? std::optional<bool>(false) : std::nullopt);
        // Changing the fake between calls checks that each call asks logind again instead of
        // reusing the first answer.
        logind.session.locked = true;
        QCOMPARE(ask(), found ? std::optional<bool>(true) : std::nullopt);
    }

    // Without any logind the answer is "cannot tell", quickly.
    void sessionLockWithoutLogind()
    {
        test::FakeHostRoot root;
        // QVERIFY(!…) on an optional passes only for nullopt; an answer of false would fail it.
        QVERIFY(!root.capabilities()->sessionLocked());
    }
};

HALVANE_TEST_MAIN(HostCapabilitiesTest)
#include "tst_hostcapabilities.moc"
