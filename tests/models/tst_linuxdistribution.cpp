/*
 * Checks the Linux distribution model against fixed expectations: raw names, display texts, and
 * the pinned release each distribution downloads from. rawValuesAndTexts walks a table in the same
 * order as allLinuxDistributions, so it checks both the order and each value. pinnedReleases is
 * data-driven. For each distribution, pinnedReleases_data supplies the directory paths, one ISO
 * name the file pattern must accept, names it must refuse, and the checksum file name expected for
 * that ISO. checksumNameFunctions feeds the checksum-name functions inputs that are not real ISO
 * names.
 */
#include "models/LinuxDistribution.h"
#include "support/TestSupport.h"

#include <QRegularExpression>

using namespace halvane;

// Registers the enum with the meta-type system, which QTest::addColumn and QFETCH need to store it
// as test data.
Q_DECLARE_METATYPE(halvane::LinuxDistribution)

class LinuxDistributionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rawValuesAndTexts()
    {
        // Row order must match allLinuxDistributions, because the loop compares each row with the
        // entry at its own position; a new distribution goes in at the same place in both.
        static const struct {
            LinuxDistribution distribution;
            const char *raw;
            const char *name;
            const char *subtitle;
        } cases[] = {
            {LinuxDistribution::ubuntu, "ubuntu", "Ubuntu", "Recommended for most users"},
            {LinuxDistribution::debian, "debian", "Debian", "Stable, lightweight, long-term support"},
            {LinuxDistribution::fedora, "fedora", "Fedora", "Newer kernel and desktop experience"},
            {LinuxDistribution::alpine, "alpine", "Alpine", "Tiny live image — boots in seconds"},
        };
        int index = 0;
        for (const auto &c : cases) {
            // The post-incremented index pairs row 0 with allLinuxDistributions[0], row 1 with
            // [1], and so on.
            QCOMPARE(allLinuxDistributions[index++], c.distribution);
            QCOMPARE(rawValue(c.distribution), QString::fromUtf8(c.raw));
            // Parsing the raw value must give back the same enum, so raw text written out can be
            // read back in.
            QCOMPARE(linuxDistributionFromString(QString::fromUtf8(c.raw)), c.distribution);
            QCOMPARE(displayName(c.distribution), QString::fromUtf8(c.name));
            QCOMPARE(subtitle(c.distribution), QString::fromUtf8(c.subtitle));
            // Only the shared opening is checked here; the rest of each description may differ per
            // distribution.
            QVERIFY(installerDescription(c.distribution).startsWith(QStringLiteral("Halvane will download")));
        }
        // Only the alpine description is checked for its download size.
        QVERIFY(installerDescription(LinuxDistribution::alpine).contains(QStringLiteral("about 90 MB")));
        // Parsing is exact: the capitalised display name is refused, as are an unknown name and an
        // empty string, and each gives an empty optional.
        QVERIFY(!linuxDistributionFromString(QStringLiteral("Ubuntu")));
        QVERIFY(!linuxDistributionFromString(QStringLiteral("arch")));
        QVERIFY(!linuxDistributionFromString(QString()));
    }

    void pinnedReleases_data()
    {
        // Each row gives the expected directory paths in order, one ISO name that must match,
        // names that must not match, and the checksum file name derived from the matching ISO.
        QTest::addColumn<LinuxDistribution>("distribution");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("iso");
        QTest::addColumn<QStringList>("rejected");
        QTest::addColumn<QString>("checksumName");

        // The refused names cover an older point release, another architecture, and a sidecar file
        // that only adds a suffix to a valid name, which fails because the pattern is anchored.
        QTest::newRow("ubuntu")
            << LinuxDistribution::ubuntu
            << QStringList{"/ubuntu/releases/24.04/release/", "/releases/24.04/release/"}
            << "ubuntu-24.04.2-live-server-arm64.iso"
            << QStringList{"ubuntu-24.04-live-server-arm64.iso", "ubuntu-24.04.2-live-server-amd64.iso",
                           "ubuntu-24.04.2-live-server-arm64.iso.zsync"}
            << "SHA256SUMS";
        // The pattern must refuse an older major release and a version with only two numeric
        // parts.
        QTest::newRow("debian")
            << LinuxDistribution::debian
            << QStringList{"/debian-cd/current/arm64/iso-cd/",
                           "/cdimage/archive/latest-oldstable/arm64/iso-cd/"}
            << "debian-13.1.0-arm64-netinst.iso"
            << QStringList{"debian-12.9.0-arm64-netinst.iso", "debian-13.1-arm64-netinst.iso"}
            << "SHA256SUMS";
        // Here the checksum name is built from the ISO name, so it changes with the release,
        // unlike the fixed names of the ubuntu and debian rows.
        QTest::newRow("fedora")
            << LinuxDistribution::fedora
            << QStringList{"/pub/fedora/linux/releases/44/Workstation/aarch64/iso/",
                           "/pub/archive/fedora/linux/releases/44/Workstation/aarch64/iso/"}
            << "Fedora-Workstation-Live-44-1.7.aarch64.iso"
            << QStringList{"Fedora-Workstation-Live-43-1.6.aarch64.iso",
                           "Fedora-Workstation-Live-44-1.7.x86_64.iso"}
            << "Fedora-Workstation-44-1.7-aarch64-CHECKSUM";
        // One directory only; the checksum name is the ISO name plus ".sha256".
        QTest::newRow("alpine")
            << LinuxDistribution::alpine
            << QStringList{"/alpine/v3.24/releases/aarch64/"}
            << "alpine-virt-3.24.1-aarch64.iso"
            << QStringList{"alpine-standard-3.24.1-aarch64.iso", "alpine-virt-3.24.1-x86_64.iso"}
            << "alpine-virt-3.24.1-aarch64.iso.sha256";
    }

    void pinnedReleases()
    {
        QFETCH(LinuxDistribution, distribution);
        QFETCH(QStringList, paths);
        QFETCH(QString, iso);
        QFETCH(QStringList, rejected);
        QFETCH(QString, checksumName);

        const LinuxPinnedRelease release = pinnedRelease(distribution);
        // Counts are compared first so the indexed loop below never reads past directoryURLs.
        QCOMPARE(release.directoryURLs.size(), paths.size());
        for (qsizetype i = 0; i < paths.size(); ++i) {
            QCOMPARE(release.directoryURLs.at(i).scheme(), QStringLiteral("https"));
            QVERIFY(!release.directoryURLs.at(i).host().isEmpty());
            QCOMPARE(release.directoryURLs.at(i).path(), paths.at(i));
        }
        // anchoredPattern forces a whole-name match; without it a name with extra text after a
        // valid name, such as the ".zsync" row, would match.
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(release.isoFileNamePattern));
        QVERIFY(pattern.isValid());
        QVERIFY(pattern.match(iso).hasMatch());
        for (const QString &name : rejected)
            QVERIFY2(!pattern.match(name).hasMatch(), qPrintable(name));
        // checksumFileName takes the ISO name because some distributions derive the checksum file
        // from it.
        QCOMPARE(release.checksumFileName(iso), checksumName);
    }

    void checksumNameFunctions()
    {
        // Ubuntu's and Debian's lists do not depend on the ISO.
        QCOMPARE(pinnedRelease(LinuxDistribution::ubuntu).checksumFileName(QStringLiteral("x")),
                 QStringLiteral("SHA256SUMS"));
        // An empty ISO name still yields the fixed name, so callers need no ISO to find this list.
        QCOMPARE(pinnedRelease(LinuxDistribution::debian).checksumFileName(QString()),
                 QStringLiteral("SHA256SUMS"));
        // Fedora's keeps a name without the removed parts, adding its prefix and suffix.
        QCOMPARE(pinnedRelease(LinuxDistribution::fedora).checksumFileName(QStringLiteral("odd.iso")),
                 QStringLiteral("Fedora-Workstation-odd.iso-aarch64-CHECKSUM"));
        // Fedora's archive is another host than its download server.
        const auto fedora = pinnedRelease(LinuxDistribution::fedora).directoryURLs;
        // The test expects the two directories to be on different hosts.
        QVERIFY(fedora.at(0).host() != fedora.at(1).host());
    }
};


HALVANE_TEST_MAIN(LinuxDistributionTest)
#include "tst_linuxdistribution.moc"
