/*
 * Tests how optical disc images are recognised by their volume descriptors and how the Windows
 * drivers disc is picked from a search path. Synthetic images built sector by sector drive the
 * identification table, while real images made by xorriso and genisoimage check the same code
 * against system tools. The locate tests write discs and non-disc files into a temporary tree with
 * a user folder and a system folder, then check which file wins for each setting of the drivers
 * variable. The last test works in the real application data folder and checks that the runtime
 * resource lookup reports the disc it finds there.
 */
#include "core/Directories.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "engine/qemu/WindowsDriversDisc.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace halvane;

namespace {

// ISO 9660 logical sector size; descriptors start at sector 16, which is byte 32768.
constexpr qsizetype driversDiscSector = 2048;

// Volume descriptors as ECMA-119 and ECMA-167 lay them out, one per 2048-byte sector from
// sector 16: each a type byte, a five-letter identifier and a version byte. "PVD:LABEL" is a
// primary volume descriptor naming the volume at byte 40.
QByteArray descriptorSectors(const QStringList &descriptors, qsizetype firstSector = 16)
{
    // Sectors before firstSector stay zero and the descriptors follow from there, so passing 15
    // moves every descriptor one sector early.
    QByteArray image(firstSector * driversDiscSector, '\0');
    for (const QString &descriptor : descriptors) {
        QByteArray sector(driversDiscSector, '\0');
        // A version 2 primary descriptor with no label, used to check that only version 1 is
        // accepted.
        if (descriptor == QStringLiteral("PVDv2")) {
            sector.replace(0, 7, QByteArray("\x01" "CD001" "\x02", 7));
        } else if (descriptor.startsWith(QStringLiteral("PVD"))) {
            sector.replace(0, 7, QByteArray("\x01" "CD001" "\x01", 7));
            // The label fills bytes 40 to 71, padded with spaces to 32; the ISO 9660 rows expect
            // it back without the padding.
            sector.replace(40, 32, descriptor.section(u':', 1).toLatin1().leftJustified(32, ' '));
        } else if (descriptor == QStringLiteral("TERM")) {
            // Type 255 marks the set terminator.
            sector.replace(0, 7, QByteArray("\xff" "CD001" "\x01", 7));
        } else {
            // Any other text, such as BEA01, NSR02, TEA01 or CD001, becomes a type 0 descriptor
            // with that identifier and version 1; with CD001 this is a boot record.
            sector.replace(0, 7, QByteArray(QByteArray("\x00", 1) + descriptor.toLatin1() + QByteArray("\x01", 1)));
        }
        image += sector;
    }
    return image;
}

bool driversDiscWrite(const QString &path, const QByteArray &bytes)
{
    // The parent folder is made first so that nested paths like user/x.iso can be written; the
    // result is true only when the file opened and every byte was written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A real disc image made by xorriso (ISO 9660) or genisoimage with its UDF bridge.
QString driversDiscMake(const QString &tool, const QString &label, const QString &output)
{
    // A source tree holding one small netkvm.inf, so the image has real content; QTemporaryDir
    // removes it when the function returns.
    QTemporaryDir tree;
    driversDiscWrite(tree.filePath(QStringLiteral("NetKVM/w11/ARM64/netkvm.inf")), "[Version]\r\n");
    QProcess process;
    // Merged channels put error output into readAll, so a failure message carries the tool's own
    // diagnostics.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // xorriso runs in its mkisofs mode for plain ISO 9660; genisoimage gets -udf to add a UDF
    // bridge.
    if (tool == QStringLiteral("xorriso"))
        process.start(QStringLiteral("xorriso"), {QStringLiteral("-as"), QStringLiteral("mkisofs"), QStringLiteral("-V"),
                                                  label, QStringLiteral("-o"), output, tree.path()});
    else
        process.start(QStringLiteral("genisoimage"), {QStringLiteral("-quiet"), QStringLiteral("-udf"), QStringLiteral("-V"),
                                                      label, QStringLiteral("-o"), output, tree.path()});
    // A tool that is not installed never starts, so waitForFinished returns false and the message
    // names the tool; a nonzero exit status also counts as failure, and an empty string means the
    // image was written.
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return tool + QStringLiteral(": ") + QString::fromUtf8(process.readAll());
    return {};
}

} // namespace

class TestWindowsDriversDisc : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so files made by different test functions share it and are
    // removed together.
    QTemporaryDir m_dir;
    QString path(const QString &relative) const { return m_dir.filePath(relative); }

private Q_SLOTS:
    void identify_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("expected"); // "iso9660:LABEL", "udf" or "none"

        QTest::newRow("ISO 9660") << descriptorSectors({QStringLiteral("PVD:VIRTIO-WIN-0.1.240"), QStringLiteral("TERM")})
                                  << QStringLiteral("iso9660:VIRTIO-WIN-0.1.240");
        // The label is still reported when a UDF bridge follows the terminator, so ISO 9660 wins
        // over UDF.
        QTest::newRow("ISO 9660 with a UDF bridge")
            << descriptorSectors({QStringLiteral("PVD:HALVANE-DRIVERS"), QStringLiteral("TERM"), QStringLiteral("BEA01"),
                                  QStringLiteral("NSR02"), QStringLiteral("TEA01")})
            << QStringLiteral("iso9660:HALVANE-DRIVERS");
        // A UDF-only image needs BEA01 followed by an NSR descriptor, and it must report an empty
        // label, since the expected string is just udf.
        QTest::newRow("UDF only") << descriptorSectors({QStringLiteral("BEA01"), QStringLiteral("NSR03"), QStringLiteral("TEA01")})
                                  << QStringLiteral("udf");
        // A type 0 descriptor before the primary one is skipped and does not end the scan.
        QTest::newRow("a boot record before the primary descriptor")
            << descriptorSectors({QStringLiteral("CD001"), QStringLiteral("PVD:BOOTABLE"), QStringLiteral("TERM")})
            << QStringLiteral("iso9660:BOOTABLE");
        QTest::newRow("nothing but zeros") << QByteArray(64 * 1024, '\0') << QStringLiteral("none");
        QTest::newRow("empty") << QByteArray() << QStringLiteral("none");
        // The primary descriptor sits in sector 15 and the terminator in sector 16, so the scan
        // from sector 16 finds no primary descriptor.
        QTest::newRow("descriptor one sector early")
            << descriptorSectors({QStringLiteral("PVD:EARLY"), QStringLiteral("TERM")}, 15) << QStringLiteral("none");
        // The data ends at byte 50 of the primary descriptor, inside the label at bytes 40 to 71,
        // so a truncated head gives no identity rather than a partial label.
        QTest::newRow("cut inside the volume identifier")
            << descriptorSectors({QStringLiteral("PVD:CUT")}).left(16 * driversDiscSector + 50) << QStringLiteral("none");
        QTest::newRow("primary descriptor of version 2") << descriptorSectors({QStringLiteral("PVDv2")})
                                                        << QStringLiteral("none");
        // UDF needs both a beginning descriptor and an NSR descriptor; either one alone gives
        // nothing.
        QTest::newRow("UDF beginning without a UDF descriptor")
            << descriptorSectors({QStringLiteral("BEA01"), QStringLiteral("TEA01")}) << QStringLiteral("none");
        QTest::newRow("UDF descriptor without its beginning")
            << descriptorSectors({QStringLiteral("NSR02"), QStringLiteral("TEA01")}) << QStringLiteral("none");
        // A qcow2 header followed by zeros has no descriptor at sector 16.
        QByteArray qcow2 = QByteArray("QFI\xfb", 4) + QByteArray(64 * 1024, '\0');
        QTest::newRow("a qcow2 image") << qcow2 << QStringLiteral("none");
    }

    void identify()
    {
        QFETCH(QByteArray, head);
        QFETCH(QString, expected);
        const std::optional<OpticalDiscIdentity> identity = OpticalDiscIdentity::identify(head);
        QString found = QStringLiteral("none");
        // Encodes the result as the table's string; a UDF identity appends its label to udf, so
        // the UDF rows also check that the label is empty.
        if (identity && identity->fileSystem == OpticalDiscIdentity::FileSystem::iso9660)
            found = QStringLiteral("iso9660:") + identity->volumeLabel;
        else if (identity)
            found = QStringLiteral("udf") + identity->volumeLabel;
        QCOMPARE(found, expected);
    }

    // Disc images made by the system's own tools, as a user's would be.
    void identifiesRealImages()
    {
        // Both tools must be installed or the test fails with the tool's output; the genisoimage
        // image, despite its UDF bridge, must identify as ISO 9660 with the lower-case label kept.
        for (const QString &tool : {QStringLiteral("xorriso"), QStringLiteral("genisoimage")}) {
            const QString image = path(tool + QStringLiteral(".iso"));
            const QString problem = driversDiscMake(tool, QStringLiteral("virtio-win-0.1.262"), image);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            const std::optional<OpticalDiscIdentity> identity = OpticalDiscIdentity::identifyFile(image);
            QVERIFY2(identity, qPrintable(tool));
            QCOMPARE(identity->fileSystem, OpticalDiscIdentity::FileSystem::iso9660);
            QCOMPARE(identity->volumeLabel, QStringLiteral("virtio-win-0.1.262"));
        }
        // A path with no file gives no identity.
        QVERIFY(!OpticalDiscIdentity::identifyFile(path(QStringLiteral("missing.iso"))));
    }

    void locate_data()
    {
        // Files under the test folder: "user/" and "system/" stand for the two drivers folders.
        QTest::addColumn<QStringList>("discs");     // files made as disc images
        QTest::addColumn<QStringList>("otherFiles"); // files that are not
        QTest::addColumn<QString>("variable");       // HALVANE_QEMU_DRIVERS; "-" unset
        QTest::addColumn<QString>("expected");       // the disc found, "" for none

        const QString unset = QStringLiteral("-");
        QTest::newRow("nothing anywhere") << QStringList() << QStringList() << unset << QString();
        QTest::newRow("the user's disc") << QStringList{QStringLiteral("user/virtio-win-0.1.240.iso")} << QStringList()
                                         << unset << QStringLiteral("user/virtio-win-0.1.240.iso");
        // Versions compare by number, part by part: 0.1.262 beats 0.1.240 and 0.1.99, although 99
        // would sort first as text.
        QTest::newRow("the newest version first")
            << QStringList{QStringLiteral("user/virtio-win-0.1.99.iso"), QStringLiteral("user/virtio-win-0.1.262.iso"),
                           QStringLiteral("user/virtio-win-0.1.240.iso")}
            << QStringList() << unset << QStringLiteral("user/virtio-win-0.1.262.iso");
        // The unversioned virtio-win.iso is preferred over versioned names in the same folder.
        QTest::newRow("virtio-win.iso before versioned names")
            << QStringList{QStringLiteral("system/virtio-win-0.1.262.iso"), QStringLiteral("system/virtio-win.iso")}
            << QStringList() << unset << QStringLiteral("system/virtio-win.iso");
        // Folder order comes before names: a disc in the user's folder, even one named mine.iso,
        // beats virtio-win.iso in the system folder.
        QTest::newRow("the user's folder before the system's")
            << QStringList{QStringLiteral("system/virtio-win.iso"), QStringLiteral("user/mine.iso")} << QStringList()
            << unset << QStringLiteral("user/mine.iso");
        // The user's virtio-win.iso holds only filler bytes, so it is rejected by its content and
        // the system's disc is used.
        QTest::newRow("a file that is no disc image is passed over")
            << QStringList{QStringLiteral("system/virtio-win.iso")} << QStringList{QStringLiteral("user/virtio-win.iso")}
            << unset << QStringLiteral("system/virtio-win.iso");
        // Only .iso names are considered, so a valid image named drivers.img is not found.
        QTest::newRow("only disc images by name") << QStringList{QStringLiteral("user/drivers.img")} << QStringList()
                                                  << unset << QString();
        // When the variable is set, its path is the only candidate and the folders are not
        // searched, even though the user's folder holds a disc.
        QTest::newRow("the variable decides alone")
            << QStringList{QStringLiteral("user/virtio-win.iso"), QStringLiteral("elsewhere/own.iso")} << QStringList()
            << QStringLiteral("elsewhere/own.iso") << QStringLiteral("elsewhere/own.iso");
        // A variable naming a non-disc file gives no result instead of falling back to the
        // folders.
        QTest::newRow("the variable naming no disc image")
            << QStringList{QStringLiteral("user/virtio-win.iso")} << QStringList{QStringLiteral("elsewhere/notes.txt")}
            << QStringLiteral("elsewhere/notes.txt") << QString();
        // A variable that is set but empty still counts as set, so nothing is found.
        QTest::newRow("the variable set empty") << QStringList{QStringLiteral("user/virtio-win.iso")} << QStringList()
                                                << QString() << QString();
    }

    void locate()
    {
        QFETCH(QStringList, discs);
        QFETCH(QStringList, otherFiles);
        QFETCH(QString, variable);
        QFETCH(QString, expected);

        QTemporaryDir root;
        // Every disc file gets the same two-descriptor image labelled DRIVERS.
        const QByteArray disc = descriptorSectors({QStringLiteral("PVD:DRIVERS"), QStringLiteral("TERM")});
        for (const QString &file : discs)
            QVERIFY(driversDiscWrite(root.filePath(file), disc));
        for (const QString &file : otherFiles)
            QVERIFY(driversDiscWrite(root.filePath(file), QByteArray(40 * 1024, 'x')));
        QProcessEnvironment environment;
        // A fresh QProcessEnvironment is empty, so the host's own variable cannot leak in; "-"
        // leaves the key out, and an empty column inserts an empty value.
        if (variable != QStringLiteral("-"))
            environment.insert(QEMURuntimeResources::DriversVariable, variable.isEmpty() ? QString() : root.filePath(variable));

        // The two folders are passed in search order, user first.
        const std::optional<WindowsDriversDisc> found = WindowsDriversDisc::locate(
            environment, QStringList{root.filePath(QStringLiteral("user")), root.filePath(QStringLiteral("system"))});
        QCOMPARE(found ? found->path : QString(), expected.isEmpty() ? QString() : root.filePath(expected));
        if (found)
            QCOMPARE(found->identity.volumeLabel, QStringLiteral("DRIVERS"));
    }

    // Without the variable, the user's folder is the Drivers folder of Halvane's data folder,
    // and the resources of a Windows launch carry what it holds.
    void userFolderFeedsTheResources()
    {
        // The user folder is the application data folder plus /Drivers, and /usr/share/virtio-win
        // is the last default folder.
        QCOMPARE(WindowsDriversDisc::userFolder(), Directories::applicationData() + QStringLiteral("/Drivers"));
        QCOMPARE(WindowsDriversDisc::defaultFolders().last(), QStringLiteral("/usr/share/virtio-win"));
        const QString disc = WindowsDriversDisc::userFolder() + QStringLiteral("/virtio-win-0.1.262.iso");
        // This writes into the real application data folder, so the disc is removed again before
        // the test ends.
        QVERIFY(QDir().mkpath(WindowsDriversDisc::userFolder()));
        const QString problem = driversDiscMake(QStringLiteral("xorriso"), QStringLiteral("virtio-win-0.1.262"), disc);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));

        // Debian defaults with the executable and firmware paths replaced by one-byte files in the
        // test folder, so locate finds them without a QEMU install.
        QEMUComponentLocations defaults = QEMUComponentLocations::debian();
        defaults.executable = path(QStringLiteral("qemu"));
        defaults.firmwareCode = path(QStringLiteral("code"));
        defaults.nvramTemplate = path(QStringLiteral("vars"));
        for (const QString &file : {defaults.executable, defaults.firmwareCode, defaults.nvramTemplate})
            QVERIFY(driversDiscWrite(file, "x"));
        // With no variable, the resource lookup searches the default folders and reports the disc
        // made in the user folder as guestDrivers.
        const std::optional<QEMURuntimeResources> resources = QEMURuntimeResources::locate(QProcessEnvironment(), defaults);
        QVERIFY(resources);
        QCOMPARE(resources->guestDrivers, std::optional<QString>(disc));
        const std::optional<WindowsDriversDisc> found = WindowsDriversDisc::locate(QProcessEnvironment());
        // The display name matches the name the disc was made with.
        QVERIFY(found && found->displayName() == QStringLiteral("virtio-win-0.1.262"));
        QVERIFY(QFile::remove(disc));
        // Once the file is gone, the same lookup still succeeds but carries no drivers disc.
        QCOMPARE(QEMURuntimeResources::locate(QProcessEnvironment(), defaults)->guestDrivers, std::nullopt);
    }
};

HALVANE_TEST_MAIN(TestWindowsDriversDisc)
#include "tst_windowsdriversdisc.moc"
