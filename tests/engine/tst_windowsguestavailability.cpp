// Whether Windows guests can be made here: version rules, the declared minimum, the reasons'
// texts, the probe's order over located QEMU components, and the guest graphics marker.

#include "support/FakeHostRoot.h"
#include "engine/qemu/WindowsGraphicsGuestMarker.h"
#include "engine/qemu/WindowsGuestAvailability.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QTest>

using namespace halvane;
using namespace halvane::WindowsGuestAvailability;

Q_DECLARE_METATYPE(halvane::WindowsGuestAvailability::SystemVersion)

namespace {

// Formats a version as major.minor.patch with all three parts, or as none, so each table row
// compares one string.
QString show(const std::optional<SystemVersion> &version)
{
    if (!version)
        return QStringLiteral("none");
    return QStringLiteral("%1.%2.%3").arg(version->majorVersion).arg(version->minorVersion).arg(version->patchVersion);
}

} // namespace

class TestWindowsGuestAvailability : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void versionParsing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // Missing parts are padded with zeros.
        QTest::newRow("major only") << "26" << "26.0.0";
        QTest::newRow("major and minor") << "26.1" << "26.1.0";
        QTest::newRow("three parts") << "15.7.3" << "15.7.3";
        // Empty parts between periods are skipped, not read as zero: 26..1 is 26.1.0 and .27. is
        // 27.0.0.
        QTest::newRow("double period") << "26..1" << "26.1.0";
        QTest::newRow("leading and trailing periods") << ".27." << "27.0.0";
        // A leading sign is accepted on each part, so -1 survives as a negative minor version.
        QTest::newRow("signs") << "+27.-1" << "27.-1.0";
        // The largest 64-bit value is accepted; one more, in the beyond 64 bits row, is rejected
        // rather than wrapped.
        QTest::newRow("64-bit maximum") << "9223372036854775807" << "9223372036854775807.0.0";
        // More than three parts reject the whole text.
        QTest::newRow("four parts") << "26.0.0.1" << "none";
        QTest::newRow("empty") << "" << "none";
        QTest::newRow("only periods") << "..." << "none";
        QTest::newRow("letters") << "26.a" << "none";
        // Any other character in a part rejects the whole text, including a letter suffix, a
        // blank, or a sign with no digits.
        QTest::newRow("beta suffix") << "26.0b1" << "none";
        QTest::newRow("blank inside") << "26. 1" << "none";
        QTest::newRow("sign alone") << "26.+" << "none";
        QTest::newRow("beyond 64 bits") << "9223372036854775808" << "none";
        // Only ASCII digits count, so Arabic-Indic digits give no version.
        QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("\u0662\u0666") << "none";
    }

    void versionParsing()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(show(parseVersion(text)), expected);
    }

    void declaredMinimum_data()
    {
        QTest::addColumn<QVariant>("declared");
        QTest::addColumn<QString>("expected");
        // Anything but a string holding a valid version falls back to 7.2.0, including the integer
        // 27 and a four-part string.
        QTest::newRow("absent") << QVariant() << "7.2.0";
        QTest::newRow("27") << QVariant(QStringLiteral("27")) << "27.0.0";
        QTest::newRow("26.4.1") << QVariant(QStringLiteral("26.4.1")) << "26.4.1";
        QTest::newRow("four parts") << QVariant(QStringLiteral("27.0.0.1")) << "7.2.0";
        QTest::newRow("empty") << QVariant(QString()) << "7.2.0";
        QTest::newRow("not numeric") << QVariant(QStringLiteral("27.x")) << "7.2.0";
        QTest::newRow("a number, not a string") << QVariant(27) << "7.2.0";
    }

    void declaredMinimum()
    {
        QFETCH(QVariant, declared);
        QFETCH(QString, expected);
        QCOMPARE(show(minimumSystemVersion(declared)), expected);
        // The same value stored on the application object and read back must give the same result.
        qApp->setProperty(minimumSystemVersionProperty, declared);
        QCOMPARE(show(declaredMinimumSystemVersion()), expected);
        // The property is cleared after each row so later rows and tests see it absent.
        qApp->setProperty(minimumSystemVersionProperty, QVariant());
    }

    void describing()
    {
        // A zero patch is dropped but the minor is kept even when zero: 26.0.0 shows as 26.0, and
        // 15.7.3 shows in full.
        QCOMPARE(describe({26, 0, 0}), QStringLiteral("26.0"));
        QCOMPARE(describe({15, 7, 3}), QStringLiteral("15.7.3"));
        QCOMPARE(describe({25, 9, 9}), QStringLiteral("25.9.9"));
        QCOMPARE(describe({26, 1, 0}), QStringLiteral("26.1"));
    }

    void systemRequirement_data()
    {
        QTest::addColumn<SystemVersion>("running");
        QTest::addColumn<SystemVersion>("minimum");
        QTest::addColumn<QString>("reason");
        // Versions compare major first, then minor, then patch, so 27.0.0 meets 26.4.0 despite its
        // lower minor.
        QTest::newRow("equal") << SystemVersion{26, 0, 0} << SystemVersion{26, 0, 0} << QString();
        QTest::newRow("newer patch") << SystemVersion{26, 0, 1} << SystemVersion{26, 0, 0} << QString();
        QTest::newRow("newer major, lower minor") << SystemVersion{27, 0, 0} << SystemVersion{26, 4, 0} << QString();
        // The reason names both versions in describe's form: 7.2.0 becomes 7.2 and 8.0.0 becomes
        // 8.0, while 7.1.9 and 8.1.2 stay whole.
        QTest::newRow("older") << SystemVersion{7, 1, 9} << SystemVersion{7, 2, 0}
                               << "Windows virtual machines need QEMU 7.2 or later. This computer has QEMU 7.1.9.";
        QTest::newRow("older minor") << SystemVersion{8, 0, 0} << SystemVersion{8, 1, 2}
                                     << "Windows virtual machines need QEMU 8.1.2 or later. This computer has QEMU 8.0.";
    }

    void systemRequirement()
    {
        QFETCH(SystemVersion, running);
        QFETCH(SystemVersion, minimum);
        QFETCH(QString, reason);
        const std::optional<Unavailable> problem = systemRequirementProblem(running, minimum);
        // A problem is expected exactly when the table's reason text is non-empty.
        QCOMPARE(problem.has_value(), !reason.isEmpty());
        if (problem) {
            QCOMPARE(problem->kind, Unavailable::Kind::requiresNewerMacOS);
            QCOMPARE(problem->localizedReason(), reason);
        }
    }

    void reasonTexts()
    {
        QCOMPARE(Unavailable::engineMissing().localizedReason(),
                 QStringLiteral("Windows virtual machines need QEMU for ARM64 and its UEFI firmware. Install the Debian "
                                "packages qemu-system-arm and qemu-efi-aarch64."));
        QCOMPARE(Unavailable::trustedPlatformModuleMissing().localizedReason(),
                 QStringLiteral("Windows 11 requires a TPM. Install the Debian package swtpm, which provides the TPM "
                                "emulator."));
    }

    void probeOrder_data()
    {
        QTest::addColumn<bool>("components");
        QTest::addColumn<bool>("tpm");
        QTest::addColumn<SystemVersion>("running");
        QTest::addColumn<int>("expected"); // -1: available
        const SystemVersion old{7, 1, 0};
        const SystemVersion current{7, 2, 0};
        const auto engine = int(Unavailable::Kind::engineMissing);
        const auto newer = int(Unavailable::Kind::requiresNewerMacOS);
        const auto tpm = int(Unavailable::Kind::trustedPlatformModuleMissing);
        // Missing components are reported first, even on an old host without a TPM emulator; the
        // version is checked next and the TPM emulator last.
        QTest::newRow("no components on an old host") << false << false << old << engine;
        QTest::newRow("no components on a new host") << false << true << current << engine;
        QTest::newRow("old host") << true << true << old << newer;
        QTest::newRow("old host without TPM") << true << false << old << newer;
        QTest::newRow("no TPM emulator") << true << false << current << tpm;
        QTest::newRow("available") << true << true << current << -1;
    }

    void probeOrder()
    {
        QFETCH(bool, components);
        QFETCH(bool, tpm);
        QFETCH(SystemVersion, running);
        QFETCH(int, expected);
        std::optional<QEMURuntimeResources> resources;
        if (components) {
            // Emulator, image tool and both firmware files are set; the remaining four fields
            // start empty, and swtpm is filled in only when the row asks for it.
            resources = QEMURuntimeResources{QStringLiteral("/opt/q/qemu-system-aarch64"), QStringLiteral("/opt/q/qemu-img"),
                                             QStringLiteral("/opt/q/code.fd"), QStringLiteral("/opt/q/vars.fd"),
                                             std::nullopt, std::nullopt, std::nullopt, std::nullopt};
            if (tpm)
                resources->swtpm = QStringLiteral("/opt/q/swtpm");
        }
        // The running version is passed in, so probe compares it directly; 7.1.0 against 7.2.0
        // gives the old-host text with the zero patch dropped.
        const std::optional<Unavailable> reason = probe(resources, running, SystemVersion{7, 2, 0});
        QCOMPARE(reason ? int(reason->kind) : -1, expected);
        if (reason && reason->kind == Unavailable::Kind::requiresNewerMacOS)
            QCOMPARE(reason->localizedReason(),
                     QStringLiteral("Windows virtual machines need QEMU 7.2 or later. This computer has QEMU 7.1."));
    }

    // With Debian's QEMU, firmware and swtpm installed, this host can make Windows guests.
    void debianComponentsAreEnough()
    {
        // Depends on the host: the real Debian packages must be installed for locate to succeed.
        const std::optional<QEMURuntimeResources> resources = QEMURuntimeResources::locate(QProcessEnvironment());
        QVERIFY2(resources, "qemu-system-arm, qemu-efi-aarch64 and swtpm must be installed");
        // The version is the emulator's own: Debian 12's QEMU is 7.2.
        QVERIFY(!probe(resources, std::nullopt, declaredMinimumSystemVersion()));
        // The emulator must also answer with a parsable version, which probe passing cannot show
        // alone, since a silent emulator also passes.
        QVERIFY(emulatorVersion(resources->executable));
    }

    // An emulator older than the minimum is refused by its own answer, found where the
    // located components say; one that does not answer passes the version rule.
    void emulatorVersionDecides()
    {
        // A fake root holding programs that print the given text; the silent one prints nothing.
        test::FakeHostRoot root;
        root.program(QStringLiteral("/q/qemu-system-aarch64"), "QEMU emulator version 6.2.0 (Debian 1:6.2)");
        root.program(QStringLiteral("/q/silent"), "", 1);
        // probe does not check that the firmware and swtpm paths exist, as the passing case below
        // shows.
        QEMURuntimeResources resources{root.at(QStringLiteral("/q/qemu-system-aarch64")), QString(),
                                       QStringLiteral("/opt/q/code.fd"), QStringLiteral("/opt/q/vars.fd"),
                                       QStringLiteral("/opt/q/swtpm"), std::nullopt, std::nullopt, std::nullopt};
        // With no running version given, probe asks the emulator, whose 6.2.0 is below 7.2.0 and
        // is shown as 6.2.
        const std::optional<Unavailable> old = probe(resources, std::nullopt, SystemVersion{7, 2, 0});
        QVERIFY(old);
        QCOMPARE(old->localizedReason(),
                 QStringLiteral("Windows virtual machines need QEMU 7.2 or later. This computer has QEMU 6.2."));
        resources.executable = root.at(QStringLiteral("/q/silent"));
        // An emulator that prints no version gives nothing to compare, so the version rule passes.
        QVERIFY(!probe(resources, std::nullopt, SystemVersion{7, 2, 0}));
        // With no resources, componentProblem reports the engine missing; with resources that lack
        // swtpm, it reports the TPM emulator missing.
        QCOMPARE(componentProblem(std::nullopt)->kind, Unavailable::Kind::engineMissing);
        resources.swtpm.reset();
        QCOMPARE(componentProblem(resources)->kind, Unavailable::Kind::trustedPlatformModuleMissing);
    }

    void graphicsMarker_data()
    {
        QTest::addColumn<bool>("accelerated");
        QTest::addColumn<QByteArray>("expected");
        // Fixed text after the first line, with CRLF line ends, identical for both settings.
        const QByteArray tail = "\r\n\r\nHalvane rewrites this file at every boot. Its first line says whether\r\n"
                                "this boot has graphics acceleration (accelerated) or not (basic).\r\n"
                                "Nothing Halvane puts in Windows reads it. Change the setting in Halvane.\r\n";
        // The first line is the single word accelerated or basic.
        QTest::newRow("accelerated") << true << QByteArray("accelerated" + tail);
        QTest::newRow("basic") << false << QByteArray("basic" + tail);
    }

    void graphicsMarker()
    {
        QFETCH(bool, accelerated);
        QFETCH(QByteArray, expected);
        const QByteArray text = WindowsGraphicsGuestMarker::contents(accelerated);
        QCOMPARE(text, expected);
        QVERIFY(text.endsWith("Halvane.\r\n"));
        // Every byte must be ASCII.
        for (char c : text)
            QVERIFY(uchar(c) < 0x80);
        // Halvane has no guest tools for Windows, and this build no accelerated display driver.
        for (const char *absent : {"guest tools", "viogpu3d", "driver to keep"})
            QVERIFY2(!text.contains(absent), absent);
    }
};

HALVANE_TEST_MAIN(TestWindowsGuestAvailability)
#include "tst_windowsguestavailability.moc"
