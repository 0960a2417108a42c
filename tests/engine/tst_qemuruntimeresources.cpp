/*
 * Checks how QEMURuntimeResources::locate combines environment overrides with default locations,
 * using a fake installation built inside a temporary folder. initTestCase creates empty files at
 * the default and "other" component paths, plus a minimal ISO head for the drivers disc, and
 * installed() points the defaults at them. Each row of locating passes NAME=value assignments
 * through environmentOf and then compares every field of the result, or expects no result at all.
 * missingDefaults covers required components that are absent at their default place.
 * debianInstallation checks the real system defaults and is skipped when those packages are
 * absent.
 */
#include "engine/qemu/QEMUImageTool.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

using namespace halvane;

namespace {

bool touch(const QString &path)
{
    // Creates the parent folders first, so a file can be placed under folders that do not exist
    // yet. Opening with WriteOnly leaves an empty file behind, and the return value tells whether
    // that worked.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// The first sectors of an ISO 9660 image: 16 empty sectors, a primary volume descriptor
// (type 1, "CD001", version 1, the volume identifier at byte 40) and the set terminator.
QByteArray smallestISOHead()
{
    // 18 sectors of 2048 bytes: sector 16 starts at byte 32768 and sector 17 at byte 34816, which
    // is where the two descriptors are written.
    QByteArray head(18 * 2048, '\0');
    head.replace(16 * 2048, 7, QByteArray("\x01" "CD001" "\x01", 7));
    // The identifier field is 32 bytes wide, so "DRIVERS" is padded with 25 spaces.
    head.replace(16 * 2048 + 40, 32, QByteArray("DRIVERS").leftJustified(32, ' '));
    head.replace(17 * 2048, 7, QByteArray("\xff" "CD001" "\x01", 7));
    return head;
}

QProcessEnvironment environmentOf(const QStringList &assignments)
{
    // Starts from an empty environment instead of the process's own, so host variables never reach
    // the lookup. Each entry is split at its first '=' only, so a value may itself contain '='.
    // "NAME=" inserts the variable with an empty value, which differs from leaving it unset. A
    // repeated name is replaced, so the last assignment wins.
    QProcessEnvironment environment;
    for (const QString &assignment : assignments)
        environment.insert(assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
    return environment;
}

} // namespace

class TestQEMURuntimeResources : public QObject
{
    Q_OBJECT

private:
    // Every path in these tests lies inside this folder, which is deleted when the test object is
    // destroyed.
    QTemporaryDir m_dir;

    QString path(const QString &relative) const { return m_dir.filePath(relative); }

    // An installation laid out like Debian's, under the temporary folder.
    QEMUComponentLocations installed() const
    {
        // No image tool location is set. Of the defaults, the drivers folder and the render server
        // are never created by initTestCase, so with no overrides both come out absent.
        QEMUComponentLocations defaults;
        defaults.executable = path(QStringLiteral("usr/bin/qemu-system-aarch64"));
        defaults.firmwareCode = path(QStringLiteral("AAVMF/CODE.fd"));
        defaults.nvramTemplate = path(QStringLiteral("AAVMF/VARS.fd"));
        defaults.swtpm = path(QStringLiteral("usr/bin/swtpm"));
        defaults.dataDirectory = path(QStringLiteral("share/qemu"));
        defaults.guestDriverFolders = {path(QStringLiteral("drivers"))};
        defaults.renderServer = path(QStringLiteral("usr/bin/virgl_render_server"));
        return defaults;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The "other/" copies are the override targets. No qemu-img file is created anywhere, yet
        // the table expects one to be named beside the emulator, so locate must report it without
        // the file existing.
        for (const char *file : {"usr/bin/qemu-system-aarch64", "AAVMF/CODE.fd", "AAVMF/VARS.fd",
                                 "usr/bin/swtpm", "other/qemu-system-aarch64", "other/CODE.fd",
                                 "other/VARS.fd", "other/swtpm", "other/virgl_render_server"})
            QVERIFY(touch(path(QString::fromLatin1(file))));
        // The drivers disc counts only as a disc image.
        QFile disc(path(QStringLiteral("other/drivers.iso")));
        // The drivers override must point at a real disc image, so the file gets ISO content
        // instead of staying empty.
        QVERIFY(disc.open(QIODevice::WriteOnly) && disc.write(smallestISOHead()) > 0);
        disc.close();
        // Data directories are folders, so they are made with mkpath rather than touch.
        QVERIFY(QDir().mkpath(path(QStringLiteral("share/qemu"))));
        QVERIFY(QDir().mkpath(path(QStringLiteral("other/share"))));
        // Neither a drivers disc nor virgl_render_server exists at the default places.
    }

    void locating_data()
    {
        // Each entry is a NAME=value assignment, parsed by environmentOf.
        QTest::addColumn<QStringList>("environment");
        // Relative to the temporary folder; "-" marks an absent component, an empty list no
        // result at all. Order: executable, imageTool, firmwareCode, nvramTemplate, swtpm,
        // dataDirectory, guestDrivers, renderServer.
        QTest::addColumn<QStringList>("expected");

        // Drivers and render server are "-" because nothing exists at their default places.
        const QStringList installedResult{QStringLiteral("usr/bin/qemu-system-aarch64"),
                                          QStringLiteral("usr/bin/qemu-img"), QStringLiteral("AAVMF/CODE.fd"),
                                          QStringLiteral("AAVMF/VARS.fd"), QStringLiteral("usr/bin/swtpm"),
                                          QStringLiteral("share/qemu"), QStringLiteral("-"), QStringLiteral("-")};
        // The trailing slash lets a file name be appended directly.
        const QString other = path(QStringLiteral("other/"));
        const QString missing = path(QStringLiteral("missing/thing"));

        QTest::newRow("empty environment") << QStringList() << installedResult;
        // HALVANE_QEMU is not a recognised override, so this row gives the same result as an empty
        // environment.
        QTest::newRow("unrelated variables only")
            << QStringList{QStringLiteral("PATH=/usr/bin"), QStringLiteral("HALVANE_QEMU=x")} << installedResult;
        // The image tool follows the emulator: overriding the emulator to other/ moves qemu-img to
        // other/ as well.
        QTest::newRow("emulator override moves the image tool")
            << QStringList{QStringLiteral("HALVANE_QEMU_BIN=") + other + QStringLiteral("qemu-system-aarch64")}
            << QStringList{QStringLiteral("other/qemu-system-aarch64"), QStringLiteral("other/qemu-img"),
                           QStringLiteral("AAVMF/CODE.fd"), QStringLiteral("AAVMF/VARS.fd"),
                           QStringLiteral("usr/bin/swtpm"), QStringLiteral("share/qemu"), QStringLiteral("-"),
                           QStringLiteral("-")};
        QTest::newRow("every override")
            << QStringList{QStringLiteral("HALVANE_QEMU_BIN=") + other + QStringLiteral("qemu-system-aarch64"),
                           QStringLiteral("HALVANE_QEMU_FIRMWARE=") + other + QStringLiteral("CODE.fd"),
                           QStringLiteral("HALVANE_QEMU_NVRAM=") + other + QStringLiteral("VARS.fd"),
                           QStringLiteral("HALVANE_QEMU_SWTPM=") + other + QStringLiteral("swtpm"),
                           QStringLiteral("HALVANE_QEMU_DATA=") + other + QStringLiteral("share"),
                           QStringLiteral("HALVANE_QEMU_DRIVERS=") + other + QStringLiteral("drivers.iso"),
                           QStringLiteral("HALVANE_QEMU_RENDER_SERVER=") + other
                               + QStringLiteral("virgl_render_server")}
            << QStringList{QStringLiteral("other/qemu-system-aarch64"), QStringLiteral("other/qemu-img"),
                           QStringLiteral("other/CODE.fd"), QStringLiteral("other/VARS.fd"),
                           QStringLiteral("other/swtpm"), QStringLiteral("other/share"),
                           QStringLiteral("other/drivers.iso"), QStringLiteral("other/virgl_render_server")};
        // A required override that points nowhere fails the whole lookup; it does not fall back to
        // the default.
        QTest::newRow("emulator override to a missing path")
            << QStringList{QStringLiteral("HALVANE_QEMU_BIN=") + missing} << QStringList();
        // An empty value counts as a set override pointing nowhere, not as an unset variable.
        QTest::newRow("empty emulator override")
            << QStringList{QStringLiteral("HALVANE_QEMU_BIN=")} << QStringList();
        QTest::newRow("firmware override to a missing path")
            << QStringList{QStringLiteral("HALVANE_QEMU_FIRMWARE=") + missing} << QStringList();
        QTest::newRow("variables template override to a missing path")
            << QStringList{QStringLiteral("HALVANE_QEMU_NVRAM=") + missing} << QStringList();
        // swtpm and the data directory do exist at their defaults, yet they come out absent, so a
        // missing optional override also does not fall back.
        QTest::newRow("optional overrides to missing paths")
            << QStringList{QStringLiteral("HALVANE_QEMU_SWTPM=") + missing,
                           QStringLiteral("HALVANE_QEMU_DATA=") + missing,
                           QStringLiteral("HALVANE_QEMU_DRIVERS=") + missing,
                           QStringLiteral("HALVANE_QEMU_RENDER_SERVER=") + missing}
            << QStringList{QStringLiteral("usr/bin/qemu-system-aarch64"), QStringLiteral("usr/bin/qemu-img"),
                           QStringLiteral("AAVMF/CODE.fd"), QStringLiteral("AAVMF/VARS.fd"),
                           QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-")};
    }

    void locating()
    {
        QFETCH(QStringList, environment);
        QFETCH(QStringList, expected);
        const std::optional<QEMURuntimeResources> found
            = QEMURuntimeResources::locate(environmentOf(environment), installed());
        // An empty expected list means locate must return nothing.
        if (expected.isEmpty()) {
            QVERIFY(!found);
            return;
        }
        QVERIFY(found);
        // Required fields are plain strings, while optional ones are std::optional, so "-" maps to
        // nullopt and anything else to its absolute path.
        const auto full = [&](const QString &relative) {
            return relative == QLatin1String("-") ? std::optional<QString>() : std::optional<QString>(path(relative));
        };
        QCOMPARE(found->executable, path(expected[0]));
        QCOMPARE(found->imageTool, path(expected[1]));
        QCOMPARE(found->firmwareCode, path(expected[2]));
        QCOMPARE(found->nvramTemplate, path(expected[3]));
        QCOMPARE(found->swtpm, full(expected[4]));
        QCOMPARE(found->dataDirectory, full(expected[5]));
        QCOMPARE(found->guestDrivers, full(expected[6]));
        QCOMPARE(found->renderServer, full(expected[7]));
    }

    void missingDefaults()
    {
        // Each required component missing at its default place ends the lookup; an existing
        // override does not bring it back for another component.
        for (const int which : {0, 1, 2}) {
            QEMUComponentLocations defaults = installed();
            // Points into the local copy, so one assignment breaks whichever component this pass
            // selects: 0 the executable, 1 the firmware, 2 the variables template.
            QString *slot = which == 0 ? &defaults.executable
                            : which == 1 ? &defaults.firmwareCode
                                         : &defaults.nvramTemplate;
            *slot = path(QStringLiteral("missing/default"));
            // The index is the failure message, so a failure shows which component was tested.
            QVERIFY2(!QEMURuntimeResources::locate(QProcessEnvironment(), defaults), qPrintable(QString::number(which)));
        }
        // The emulator default is missing here, but HALVANE_QEMU_BIN names an existing file, so
        // the lookup succeeds.
        QEMUComponentLocations defaults = installed();
        defaults.executable = path(QStringLiteral("missing/default"));
        const QProcessEnvironment environment = environmentOf(
            {QStringLiteral("HALVANE_QEMU_BIN=") + path(QStringLiteral("other/qemu-system-aarch64"))});
        QVERIFY(QEMURuntimeResources::locate(environment, defaults));
    }

    // Debian's packages on this machine: the defaults the application uses.
    void debianInstallation()
    {
        // The one-argument overload uses the application's own defaults. It is called before the
        // skip check, and its result is only examined when both packages are present.
        const std::optional<QEMURuntimeResources> found = QEMURuntimeResources::locate(QProcessEnvironment());
        if (!QFileInfo::exists(QStringLiteral("/usr/bin/qemu-system-aarch64"))
            || !QFileInfo::exists(QStringLiteral("/usr/share/AAVMF/AAVMF_CODE.ms.fd")))
            QSKIP("qemu-system-arm or qemu-efi-aarch64 is not installed");
        QVERIFY(found);
        QCOMPARE(found->executable, QStringLiteral("/usr/bin/qemu-system-aarch64"));
        QCOMPARE(found->imageTool, QStringLiteral("/usr/bin/qemu-img"));
        QCOMPARE(found->firmwareCode, QStringLiteral("/usr/share/AAVMF/AAVMF_CODE.ms.fd"));
        QCOMPARE(found->nvramTemplate, QStringLiteral("/usr/share/AAVMF/AAVMF_VARS.ms.fd"));
        QCOMPARE(found->swtpm, std::optional<QString>(QStringLiteral("/usr/bin/swtpm")));
        QCOMPARE(found->dataDirectory, std::optional<QString>(QStringLiteral("/usr/share/qemu")));
        // That installation has no drivers disc and no render server at the default places.
        QCOMPARE(found->guestDrivers, std::nullopt);
        QCOMPARE(found->renderServer, std::nullopt);
        // The image tool of the disk tools is the same one, without the firmware.
        QCOMPARE(QEMUImageTool::locate(QProcessEnvironment()), std::optional<QString>(found->imageTool));
        // A firmware override pointing nowhere still leaves the image tool lookup unaffected.
        QCOMPARE(QEMUImageTool::locate(environmentOf({QStringLiteral("HALVANE_QEMU_FIRMWARE=/nowhere")})),
                 std::optional<QString>(found->imageTool));
    }
};

HALVANE_TEST_MAIN(TestQEMURuntimeResources)
#include "tst_qemuruntimeresources.moc"
