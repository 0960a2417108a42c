/*
 * Tests `DiskChainCheck::verified` on real disk image chains built with qemu-img inside a
 * temporary folder. Each `layeredChains` row builds a raw base, a qcow2 middle layer and a qcow2
 * top, then spoils one aspect (where a backing file points, its stated format, a link, a missing
 * file, a loop, an external data file). The row expects either the full chain listed base first or
 * an invalidConfiguration error containing a given phrase. `windowsChains` does the same for the
 * qcow2-only chain kind with a snapshot folder. All tests share `m_dir` and skip when no qemu-img
 * binary exists.
 */
#include "engine/layers/DiskChainCheck.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"
#include "support/ErrorCapture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace halvane;

namespace {

QString chainCheckImageTool()
{
    // Uses the located qemu-img, falling back to the fixed Debian path; initTestCase skips the
    // whole class when neither exists.
    return QEMUImageTool::locate().value_or(QEMUImageTool::DebianImageTool);
}

// Runs qemu-img the way a hand-made (or hostile) image would have been made; empty on success.
QString chainCheckRun(const QStringList &arguments, const QString &folder)
{
    // Arguments with relative paths are resolved against `folder`, which the callers set to the
    // bundle.
    QProcess tool;
    tool.setWorkingDirectory(folder);
    tool.start(chainCheckImageTool(), arguments);
    // A run that times out after 60 seconds, crashes or exits nonzero returns qemu-img's error
    // output.
    if (!tool.waitForFinished(60000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return QString::fromUtf8(tool.readAllStandardError());
    return {};
}

} // namespace

class DiskChainCheckTest : public QObject
{
    Q_OBJECT

private:
    // Holds every bundle and the shared outside files; removed when the test object is destroyed.
    QTemporaryDir m_dir;

    // A bundle with a raw base, a layer and a live top, each made by qemu-img itself; `edit`
    // then spoils what the row is about.
    QString layeredBundle(const QString &name)
    {
        // Each row passes its own name, so rows never share a bundle.
        const QString bundle = m_dir.filePath(name);
        QDir().mkpath(bundle + QStringLiteral("/Layers"));
        QFile base(bundle + QStringLiteral("/Layers/BASE.img"));
        // The base is a 4 MiB (4 << 20 = 4194304 bytes) file of zeros, used as a raw image.
        if (!base.open(QIODevice::WriteOnly) || !base.resize(4 << 20))
            return {};
        base.close();
        // MID.asif is qcow2 despite its name; its backing "BASE.img" is resolved against MID's own
        // folder, Layers.
        QString problem = chainCheckRun({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                         QStringLiteral("qcow2"), QStringLiteral("-b"), QStringLiteral("BASE.img"),
                                         QStringLiteral("-F"), QStringLiteral("raw"), QStringLiteral("Layers/MID.asif")},
                                        bundle);
        if (problem.isEmpty())
            problem = chainCheckRun({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                     QStringLiteral("qcow2"), QStringLiteral("-b"), QStringLiteral("Layers/MID.asif"),
                                     QStringLiteral("-F"), QStringLiteral("qcow2"), QStringLiteral("disk.asif")},
                                    bundle);
        // qemu-img failures are only warned about; the row's later checks then fail on the missing
        // or incomplete chain.
        if (!problem.isEmpty())
            qWarning("%s", qPrintable(problem));
        return bundle;
    }

    // Points `image`'s header at `backing` (stated as `format`, or no format) without opening it.
    QString retarget(const QString &bundle, const QString &image, const QString &backing, const QString &format = {})
    {
        // With -u, rebase rewrites only the header's backing name and format, which lets rows
        // write chains qemu-img would otherwise not produce.
        QStringList arguments{QStringLiteral("rebase"), QStringLiteral("-q"), QStringLiteral("-u"),
                              QStringLiteral("-f"), QStringLiteral("qcow2"), QStringLiteral("-b"), backing};
        if (!format.isEmpty())
            arguments << QStringLiteral("-F") << format;
        // `image` is relative to `bundle`, and a relative `backing` is resolved against the
        // image's own folder.
        return chainCheckRun(arguments << image, bundle);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!QFile::exists(chainCheckImageTool()))
            QSKIP("qemu-img is not installed");
    }

    void layeredChains_data()
    {
        QTest::addColumn<QString>("spoil");
        QTest::addColumn<QString>("refusal"); // empty: the chain passes
        // With no spoil the chain must pass and list all three images.
        QTest::newRow("as made") << QString() << QString();
        QTest::newRow("base outside the bundle") << QStringLiteral("outside-absolute")
                                                 << QStringLiteral("lies outside the VM's folder");
        QTest::newRow("backing up and out") << QStringLiteral("outside-relative")
                                            << QStringLiteral("lies outside the VM's folder");
        QTest::newRow("layer is a link out") << QStringLiteral("link-out") << QStringLiteral("lies outside the VM's folder");
        QTest::newRow("protocol backing") << QStringLiteral("protocol") << QStringLiteral("names a backing file Halvane does not open");
        QTest::newRow("json backing") << QStringLiteral("json") << QStringLiteral("names a backing file Halvane does not open");
        QTest::newRow("backing format not stated") << QStringLiteral("no-format")
                                                   << QStringLiteral("without the format that file has");
        QTest::newRow("raw base stated as qcow2") << QStringLiteral("wrong-format")
                                                  << QStringLiteral("without the format that file has");
        QTest::newRow("a layer outside Layers") << QStringLiteral("stray-layer")
                                                << QStringLiteral("is not a layer of this VM's disk");
        QTest::newRow("missing layer") << QStringLiteral("missing") << QStringLiteral("is missing");
        QTest::newRow("layer is its own backing") << QStringLiteral("loop") << QStringLiteral("is its own backing file");
        QTest::newRow("external data file") << QStringLiteral("data-file")
                                            << QStringLiteral("keeps its data in another file");
    }

    void layeredChains()
    {
        QFETCH(QString, spoil);
        QFETCH(QString, refusal);
        // The data tag with spaces turned into dashes becomes the bundle's folder name.
        const QString bundle = layeredBundle(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        // Lives in `m_dir`, outside every bundle; reopening it for writing and resizing leaves a 4
        // MiB file each row.
        const QString outside = m_dir.filePath(QStringLiteral("host-file.img"));
        {
            QFile file(outside);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(4 << 20));
        }
        const QString mid = QStringLiteral("Layers/MID.asif");
        QString problem;
        if (spoil == QStringLiteral("outside-absolute")) {
            problem = retarget(bundle, mid, outside, QStringLiteral("raw"));
        } else if (spoil == QStringLiteral("outside-relative")) {
            // From Layers, "../.." climbs past the bundle into `m_dir`, where host-file.img lies.
            problem = retarget(bundle, mid, QStringLiteral("../../host-file.img"), QStringLiteral("raw"));
        } else if (spoil == QStringLiteral("link-out")) {
            QVERIFY(QFile::remove(bundle + QStringLiteral("/Layers/BASE.img")));
            // The base is replaced by a symbolic link, so its path stays inside the bundle while
            // its target does not.
            QVERIFY(QFile::link(outside, bundle + QStringLiteral("/Layers/BASE.img")));
        } else if (spoil == QStringLiteral("protocol")) {
            problem = retarget(bundle, mid, QStringLiteral("nbd:127.0.0.1:10809"), QStringLiteral("raw"));
        } else if (spoil == QStringLiteral("json")) {
            problem = retarget(bundle, mid, QStringLiteral("json:{\"driver\":\"file\",\"filename\":\"") + outside
                                                + QStringLiteral("\"}"),
                               QStringLiteral("raw"));
        } else if (spoil == QStringLiteral("no-format")) {
            // Today's qemu-img refuses to write such a header; older ones wrote it. Unknown
            // header extensions are skipped, so renaming the backing-format one drops it.
            QFile image(bundle + u'/' + mid);
            QVERIFY(image.open(QIODevice::ReadWrite));
            QByteArray head = image.read(4096);
            const qsizetype at = head.indexOf(QByteArray("\xe2\x79\x2a\xca", 4));
            QVERIFY(at > 0);
            // Overwrites the extension's four-byte tag in place so the header keeps its length but
            // no longer states the backing format.
            head.replace(at, 4, QByteArray("\x12\x34\x56\x78", 4));
            QVERIFY(image.seek(0) && image.write(head) == head.size());
        } else if (spoil == QStringLiteral("wrong-format")) {
            // Opened as qcow2, a raw base whose guest wrote a qcow2 header could name any file.
            problem = retarget(bundle, mid, QStringLiteral("BASE.img"), QStringLiteral("qcow2"));
        } else if (spoil == QStringLiteral("stray-layer")) {
            QVERIFY(QFile::copy(bundle + QStringLiteral("/Layers/BASE.img"), bundle + QStringLiteral("/BASE.img")));
            // "../BASE.img" from Layers names a copy at the bundle root, inside the bundle but not
            // under Layers.
            problem = retarget(bundle, mid, QStringLiteral("../BASE.img"), QStringLiteral("raw"));
        } else if (spoil == QStringLiteral("missing")) {
            QVERIFY(QFile::remove(bundle + QStringLiteral("/Layers/BASE.img")));
        } else if (spoil == QStringLiteral("loop")) {
            // Relative to Layers, "MID.asif" names the middle layer itself.
            problem = retarget(bundle, mid, QStringLiteral("MID.asif"), QStringLiteral("qcow2"));
        } else if (spoil == QStringLiteral("data-file")) {
            QVERIFY(QFile::remove(bundle + QStringLiteral("/") + mid));
            // Recreates the middle layer with its data in the outside file, keeping the same raw
            // backing.
            problem = chainCheckRun({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                     QStringLiteral("qcow2"), QStringLiteral("-o"),
                                     QStringLiteral("data_file=%1").arg(outside), QStringLiteral("-b"),
                                     QStringLiteral("BASE.img"), QStringLiteral("-F"), QStringLiteral("raw"), mid},
                                    bundle);
        }
        // A row where qemu-img could not produce the spoiled chain fails here, before the check
        // under test runs.
        QVERIFY2(problem.isEmpty(), qPrintable(problem));

        const QEMUImageChainTool tool(chainCheckImageTool());
        QStringList chain;
        const auto error = test::halvaneErrorOf([&] {
            chain = DiskChainCheck::verified(tool, bundle, bundle + QStringLiteral("/disk.asif"),
                                             DiskChainCheck::Kind::layered);
        });
        if (refusal.isEmpty()) {
            QVERIFY2(!error, error ? qPrintable(error->text()) : "");
            // The chain comes back ordered from the base to the top image given to verified.
            QCOMPARE(chain, (QStringList{bundle + QStringLiteral("/Layers/BASE.img"), bundle + QStringLiteral("/Layers/MID.asif"),
                                         bundle + QStringLiteral("/disk.asif")}));
            return;
        }
        QVERIFY(error);
        // Every refusal has kind invalidConfiguration; rows tell refusals apart only by their
        // message text.
        QCOMPARE(error->kind(), HalvaneError::Kind::invalidConfiguration);
        QVERIFY2(error->text().contains(refusal), qPrintable(error->text()));
    }

    // A Windows overlay chain: every image qcow2, every one inside the bundle.
    void windowsChains()
    {
        // The snapshot folder holds the base image, and the bundle root holds the top that backs
        // onto it.
        const QString bundle = m_dir.filePath(QStringLiteral("Windows"));
        const QString snapshot = QStringLiteral("Snapshots/0B1D2E5C-7A44-4C61-9E0B-36B0C3C1E001");
        QDir().mkpath(bundle + u'/' + snapshot);
        QString problem = chainCheckRun({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                         QStringLiteral("qcow2"), snapshot + QStringLiteral("/disk.qcow2"),
                                         QStringLiteral("4M")},
                                        bundle);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        problem = chainCheckRun({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("qcow2"),
                                 QStringLiteral("-b"), snapshot + QStringLiteral("/disk.qcow2"), QStringLiteral("-F"),
                                 QStringLiteral("qcow2"), QStringLiteral("disk.qcow2")},
                                bundle);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QEMUImageChainTool tool(chainCheckImageTool());
        const QString top = bundle + QStringLiteral("/disk.qcow2");
        // Two images are expected, the snapshot base and the top.
        QCOMPARE(DiskChainCheck::verified(tool, bundle, top, DiskChainCheck::Kind::qcow2Chain).size(), 2);

        const QString outside = m_dir.filePath(QStringLiteral("windows-host.qcow2"));
        problem = chainCheckRun({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("qcow2"),
                                 outside, QStringLiteral("4M")},
                                bundle);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The snapshot base had no backing file; retargeting gives it one outside the bundle, so
        // the same chain must now be refused.
        problem = retarget(bundle, snapshot + QStringLiteral("/disk.qcow2"), outside, QStringLiteral("qcow2"));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const auto error = test::halvaneErrorOf(
            [&] { (void)DiskChainCheck::verified(tool, bundle, top, DiskChainCheck::Kind::qcow2Chain); });
        QVERIFY(error);
        QVERIFY2(error->text().contains(QStringLiteral("lies outside the VM's folder")), qPrintable(error->text()));
    }
};

HALVANE_TEST_MAIN(DiskChainCheckTest)
#include "tst_diskchaincheck.moc"
