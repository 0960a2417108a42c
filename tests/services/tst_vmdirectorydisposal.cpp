/*
 * Checks FileManagerDirectoryDisposer::dispose on VM bundle folders inside a temporary home, which
 * initTestCase installs as HOME and XDG_DATA_HOME so the Trash it fills lies in the test tree. A
 * helper builds each bundle with nested files, a sparse disk and a link pointing outside the
 * bundle. The tests trash one name twice, erase a bundle permanently, and dispose of a missing
 * path in both modes. dispose returns the place in the Trash when trashing, nothing when erasing,
 * and throws FileError for a missing item.
 */
#include "core/files/FileIO.h"
#include "services/provisioning/FileManagerDirectoryDisposer.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace halvane;

namespace {

// A bundle with nested folders, a sparse disk and a link that points out of it.
QString makeBundleVMDirectoryDisposal(const QString &path, const QString &outside)
{
    QDir().mkpath(path + QStringLiteral("/Snapshots/A"));
    files::writeAtomically(path + QStringLiteral("/config.json"), "{}");
    files::writeAtomically(path + QStringLiteral("/Snapshots/A/meta.json"), "{}");
    // The disk is grown to 1 << 30 bytes, 1 GiB, without writing any data, so it is sparse: large
    // in length but quick to create.
    QFile disk(path + QStringLiteral("/disk.img"));
    disk.open(QIODevice::WriteOnly);
    disk.resize(qint64(1) << 30);
    // The link sits two folders down, so a disposal that followed links while walking the tree
    // would reach the outside target.
    QFile::link(outside, path + QStringLiteral("/Snapshots/A/escape"));
    return path;
}

} // namespace

class TestVMDirectoryDisposal : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void movesToTheTrash();
    void erasesWithoutFollowingLinks();
    void missingItemFailsInBothModes_data();
    void missingItemFailsInBothModes();

private:
    // Owns the fake home; every path the tests create, the Trash included, lies under it and is
    // removed when the test object goes.
    QTemporaryDir m_home;
};

void TestVMDirectoryDisposal::initTestCase()
{
    // The Trash of a desktop user whose home is inside the test tree.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    // Set explicitly, so the Trash location does not depend on how a default would be derived from
    // HOME.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/.local/share")));
    QDir().mkpath(m_home.path() + QStringLiteral("/.local/share"));
}

void TestVMDirectoryDisposal::movesToTheTrash()
{
    const QString outside = m_home.path() + QStringLiteral("/keep.txt");
    files::writeAtomically(outside, "keep");
    const QString bundle = makeBundleVMDirectoryDisposal(m_home.path() + QStringLiteral("/VMs/Debian"), outside);

    FileManagerDirectoryDisposer disposer;
    const std::optional<QString> inTrash = disposer.dispose(bundle, false);
    QVERIFY(!QFileInfo::exists(bundle));
    QVERIFY(inTrash);
    // The Trash folder is XDG_DATA_HOME/Trash/files followed by the bundle's own folder name.
    QCOMPARE(*inTrash, m_home.path() + QStringLiteral("/.local/share/Trash/files/Debian"));
    QVERIFY(QFileInfo::exists(*inTrash + QStringLiteral("/Snapshots/A/meta.json")));
    // The freedesktop.org record that lets the file manager put it back.
    const QByteArray info = files::read(m_home.path() + QStringLiteral("/.local/share/Trash/info/Debian.trashinfo"));
    // The info record must hold the original path, encoded the same way as the file system name.
    QVERIFY(info.contains(QByteArray(QByteArray("Path=") + QFile::encodeName(bundle))));

    // A second VM of the same name gets its own place.
    makeBundleVMDirectoryDisposal(bundle, outside);
    const std::optional<QString> second = disposer.dispose(bundle, false);
    QVERIFY(second && *second != *inTrash);
    // Moving the bundle with its link did not touch the file the link points to.
    QVERIFY(QFileInfo::exists(outside));
}

void TestVMDirectoryDisposal::erasesWithoutFollowingLinks()
{
    const QString outside = m_home.path() + QStringLiteral("/precious");
    QDir().mkpath(outside);
    files::writeAtomically(outside + QStringLiteral("/data.txt"), "data");
    const QString bundle = makeBundleVMDirectoryDisposal(m_home.path() + QStringLiteral("/VMs/Erased"), outside);
    // A second link, at the top of the bundle, points to a folder that holds data.
    QFile::link(outside, bundle + QStringLiteral("/folder-link"));

    FileManagerDirectoryDisposer disposer;
    // A permanent erase leaves nothing to restore, so no location is returned.
    QCOMPARE(disposer.dispose(bundle, true), std::nullopt);
    // exists() follows links, so isSymLink also checks that no dangling link is left at the
    // bundle's path.
    QVERIFY(!QFileInfo::exists(bundle) && !QFileInfo(bundle).isSymLink());
    // The folder the links pointed to keeps its contents, so the erase did not follow them.
    QVERIFY(QFileInfo::exists(outside + QStringLiteral("/data.txt")));
}

void TestVMDirectoryDisposal::missingItemFailsInBothModes_data()
{
    // Each row runs the same check once for trashing and once for erasing.
    QTest::addColumn<bool>("permanently");
    QTest::newRow("to the Trash") << false;
    QTest::newRow("erased") << true;
}

void TestVMDirectoryDisposal::missingItemFailsInBothModes()
{
    QFETCH(bool, permanently);
    FileManagerDirectoryDisposer disposer;
    const QString missing = m_home.path() + QStringLiteral("/VMs/Nothing");
    try {
        disposer.dispose(missing, permanently);
        QFAIL("no error");
    } catch (const FileError &error) {
        // Both modes throw FileError of kind NotFound, carrying the exact path that was asked for.
        QCOMPARE(error.kind(), FileError::Kind::NotFound);
        QCOMPARE(error.path(), missing);
    }
}

HALVANE_TEST_MAIN(TestVMDirectoryDisposal)
#include "tst_vmdirectorydisposal.moc"
