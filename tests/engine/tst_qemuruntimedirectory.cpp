/*
 * Tests a runtime-folder manager for QEMU virtual machines. It makes a per-VM folder under a
 * root's "hlv" subfolder, named after the first group of the VM's UUID in upper case, and refuses
 * levels that are links or owned by someone else. It also picks a default root from
 * XDG_RUNTIME_DIR, reads and writes an owner PID file, prunes leftover sockets and links a
 * bundle's system disk and snapshots. Every test works in its own subfolder of one QTemporaryDir,
 * so cases cannot see each other's files. The helpers call POSIX directly, so each check reads the
 * disk without going through the code under test.
 */
#include "core/files/FileIO.h"
#include "engine/VMBundle.h"
#include "engine/qemu/QEMURuntimeDirectory.h"
#include "models/HalvaneError.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <limits>
#include <cerrno>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace halvane;

namespace {

// These two UUIDs share their first eight hex digits, so both map to the same folder name 3F2A9C1E
// and exercise the collision and takeover rules.
const QUuid firstVM(QStringLiteral("3f2a9c1e-0000-4000-8000-000000000001"));
const QUuid samePrefixVM(QStringLiteral("3f2a9c1e-1111-4000-8000-000000000002"));

// Creates or truncates a fixture file. It returns false if opening fails or fewer bytes than given
// were written; empty data yields an empty file.
bool writeFileQEMURuntimeDirectory(const QString &path, const QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(data) == data.size();
}

// Reads the raw, unresolved target of a symbolic link and returns an empty string when readlink
// fails, for example when the path is missing or is not a link.
QString linkTarget(const QString &path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    // readlink does not add a terminating null, so the returned length n bounds the bytes decoded.
    return n < 0 ? QString() : QFile::decodeName(QByteArray(buffer, n));
}

// Uses lstat so that a link reports its own mode rather than its target's. A failure returns 0,
// which fails both the S_ISDIR and the permission checks.
mode_t modeOfQEMURuntimeDirectory(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return status.st_mode;
}

} // namespace

class TestQEMURuntimeDirectory : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString path(const QString &relative) const { return m_dir.filePath(relative); }

private Q_SLOTS:
    // Every test builds its paths under m_dir, so an unusable temporary folder must stop the run
    // here.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void makingAndClaiming()
    {
        const QString root = path(QStringLiteral("make"));
        const QString runtime = QEMURuntimeDirectory::make(firstVM, root);
        // With root ".../make", the folder is ".../make/hlv/3F2A9C1E": the first UUID group, in
        // upper case.
        QCOMPARE(runtime, root + QStringLiteral("/hlv/3F2A9C1E"));
        // The mask 07777 drops the file-type bits so only permission bits are compared; both
        // levels must be 0700.
        QCOMPARE(modeOfQEMURuntimeDirectory(root + QStringLiteral("/hlv")) & 07777, mode_t(0700));
        QCOMPARE(modeOfQEMURuntimeDirectory(runtime) & 07777, mode_t(0700));
        QVERIFY(S_ISDIR(modeOfQEMURuntimeDirectory(runtime)));
        QCOMPARE(QEMURuntimeDirectory::baseDirectory(root), root + QStringLiteral("/hlv"));

        // Reused by the same VM, with what is in it.
        QVERIFY(writeFileQEMURuntimeDirectory(runtime + QStringLiteral("/q.sock"), {}));
        // Calling make again for the same VM returns the same path and leaves existing files in
        // place.
        QCOMPARE(QEMURuntimeDirectory::make(firstVM, root), runtime);
        QVERIFY(QFile::exists(runtime + QStringLiteral("/q.sock")));

        // Another VM whose identifier starts alike, while the first one's owner lives.
        QEMURuntimeDirectory::writeOwner(runtime, qint32(::getpid()));
        try {
            QEMURuntimeDirectory::make(samePrefixVM, root);
            QFAIL("a directory of a running VM was shared");
        } catch (const HalvaneError &error) {
            // The refusal is a startup failure whose message names the contested folder, and the
            // "vm" file still names the first VM afterwards.
            QCOMPARE(error.kind(), HalvaneError::Kind::vmStartupFailed);
            QVERIFY2(error.description().contains(QStringLiteral("3F2A9C1E")), qPrintable(error.description()));
        }
        QCOMPARE(files::read(runtime + QStringLiteral("/vm")),
                 QByteArray("3F2A9C1E-0000-4000-8000-000000000001\n"));
        QCOMPARE(QEMURuntimeDirectory::make(firstVM, root), runtime);

        // Left by an owner that is gone: the other VM takes the directory over.
        QEMURuntimeDirectory::writeOwner(runtime, std::numeric_limits<qint32>::max());
        QCOMPARE(QEMURuntimeDirectory::make(samePrefixVM, root), runtime);
        // After a takeover, "vm" holds the new VM's UUID in upper case with its hyphens, followed
        // by a line feed.
        QCOMPARE(files::read(runtime + QStringLiteral("/vm")),
                 QByteArray("3F2A9C1E-1111-4000-8000-000000000002\n"));
    }

    // Each row puts one unsafe level in the way: either a symbolic link to a sibling folder, or a
    // real folder handed to another owner.
    void refusedLevels_data()
    {
        QTest::addColumn<QString>("level");
        QTest::addColumn<bool>("asLink");
        QTest::newRow("hlv is a link") << QStringLiteral("hlv") << true;
        QTest::newRow("run directory is a link") << QStringLiteral("hlv/3F2A9C1E") << true;
        QTest::newRow("hlv is someone else's") << QStringLiteral("hlv") << false;
        QTest::newRow("run directory is someone else's") << QStringLiteral("hlv/3F2A9C1E") << false;
    }

    void refusedLevels()
    {
        QFETCH(QString, level);
        QFETCH(bool, asLink);
        // Changing a folder's owner to another user needs root, so rows without a link are skipped
        // for other users.
        if (!asLink && ::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        // The data tag, with spaces turned into hyphens, gives each row its own root and its own
        // "-elsewhere" sibling.
        const QString root = path(QStringLiteral("refused-")
                                  + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        const QString elsewhere = root + QStringLiteral("-elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        // Creates only the parent of the level, so the level itself can then be made as either a
        // link or a folder.
        QVERIFY(QDir().mkpath(QFileInfo(root + u'/' + level).absolutePath()));
        if (asLink) {
            QVERIFY(QFile::link(elsewhere, root + u'/' + level));
        } else {
            QVERIFY(QDir().mkpath(root + u'/' + level));
            QCOMPARE(::chown(QFile::encodeName(root + u'/' + level).constData(), 65534, 65534), 0);
        }
        try {
            QEMURuntimeDirectory::make(firstVM, root);
            QFAIL("an unsafe level was used");
        } catch (const FileError &error) {
            // A linked level must be reported as SymbolicLink, and a foreign-owned level as
            // PermissionDenied.
            QCOMPARE(error.kind(), asLink ? FileError::Kind::SymbolicLink : FileError::Kind::PermissionDenied);
        }
        // Nothing was made through the link.
        QVERIFY(QDir(elsewhere).isEmpty());
    }

    // defaultRoot uses XDG_RUNTIME_DIR only when it is an absolute path to an existing folder;
    // unset, relative or missing values all fall back to /tmp/halvane-<effective uid>.
    void defaultRoot()
    {
        const QString uidRoot = QStringLiteral("/tmp/halvane-") + QString::number(::geteuid());
        QProcessEnvironment environment;
        QCOMPARE(QEMURuntimeDirectory::defaultRoot(environment), uidRoot);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        QCOMPARE(QEMURuntimeDirectory::defaultRoot(environment), m_dir.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("relative/run"));
        QCOMPARE(QEMURuntimeDirectory::defaultRoot(environment), uidRoot);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("missing")));
        QCOMPARE(QEMURuntimeDirectory::defaultRoot(environment), uidRoot);
    }

    // ownerPID accepts the file only if, after trimming surrounding whitespace, it holds one
    // optional sign and digits that fit in qint32. For example "+7\r\n" gives 7, "2147483648" (max
    // plus one) gives nothing, and a missing or empty file gives nothing.
    void owner_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("contents");
        QTest::addColumn<std::optional<qint32>>("expected");
        QTest::newRow("missing file") << std::optional<QByteArray>() << std::optional<qint32>();
        QTest::newRow("empty file") << std::optional<QByteArray>("") << std::optional<qint32>();
        QTest::newRow("letters") << std::optional<QByteArray>("abc") << std::optional<qint32>();
        QTest::newRow("digits and line feed") << std::optional<QByteArray>("123\n") << std::optional<qint32>(123);
        QTest::newRow("surrounded by spaces") << std::optional<QByteArray>("  123  ") << std::optional<qint32>(123);
        QTest::newRow("negative") << std::optional<QByteArray>("-5") << std::optional<qint32>(-5);
        QTest::newRow("plus sign") << std::optional<QByteArray>("+7\r\n") << std::optional<qint32>(7);
        QTest::newRow("sign alone") << std::optional<QByteArray>("-") << std::optional<qint32>();
        QTest::newRow("trailing letter") << std::optional<QByteArray>("12a") << std::optional<qint32>();
        QTest::newRow("two numbers") << std::optional<QByteArray>("1 2") << std::optional<qint32>();
        QTest::newRow("largest") << std::optional<QByteArray>("2147483647") << std::optional<qint32>(2147483647);
        QTest::newRow("smallest") << std::optional<QByteArray>("-2147483648")
                                  << std::optional<qint32>(std::numeric_limits<qint32>::min());
        QTest::newRow("beyond 32 bits") << std::optional<QByteArray>("2147483648") << std::optional<qint32>();
        QTest::newRow("far beyond") << std::optional<QByteArray>("99999999999999999999999")
                                    << std::optional<qint32>();
    }

    void owner()
    {
        QFETCH(std::optional<QByteArray>, contents);
        QFETCH(std::optional<qint32>, expected);
        const QString runtime = path(QStringLiteral("owner-") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(runtime));
        // In the "missing file" row nothing is written, so ownerPID reads from a folder with no
        // owner file.
        if (contents)
            QVERIFY(writeFileQEMURuntimeDirectory(runtime + QStringLiteral("/owner"), *contents));
        QCOMPARE(QEMURuntimeDirectory::ownerPID(runtime), expected);
    }

    void ownerRoundTrip()
    {
        const QString runtime = path(QStringLiteral("owner-written"));
        QVERIFY(QDir().mkpath(runtime));
        QEMURuntimeDirectory::writeOwner(runtime, 4242);
        // The PID is written in decimal followed by a line feed, so 4242 becomes "4242\n", which
        // reads back as the same number.
        QCOMPARE(files::read(runtime + QStringLiteral("/owner")), QByteArray("4242\n"));
        QCOMPARE(QEMURuntimeDirectory::ownerPID(runtime), std::optional<qint32>(4242));
        // A missing directory is not an error anyone sees.
        QEMURuntimeDirectory::writeOwner(path(QStringLiteral("nowhere/at/all")), 1);
    }

    void leftoverSockets()
    {
        const QString runtime = path(QStringLiteral("sockets"));
        QVERIFY(QDir().mkpath(runtime));
        // Five socket-named files and an owner file are created. Afterwards only owner, q.sock and
        // t.sock may remain, so v.sock, a.sock and d.sock are the ones removed.
        for (const char *name : {"q.sock", "v.sock", "a.sock", "t.sock", "d.sock", "owner"})
            QVERIFY(writeFileQEMURuntimeDirectory(runtime + u'/' + QString::fromLatin1(name), {}));
        QEMURuntimeDirectory::removeLeftoverSockets(runtime);
        QStringList left = QDir(runtime).entryList(QDir::Files);
        left.sort();
        QCOMPARE(left, (QStringList{QStringLiteral("owner"), QStringLiteral("q.sock"), QStringLiteral("t.sock")}));
        // A second call on the pruned folder, and a call on a folder that does not exist, must
        // both return without throwing.
        QEMURuntimeDirectory::removeLeftoverSockets(runtime);
        QEMURuntimeDirectory::removeLeftoverSockets(path(QStringLiteral("no-such-directory")));
    }

    void systemDiskLinks()
    {
        const QString runtime = path(QStringLiteral("links/run"));
        // The space in the bundle name checks that link targets hold such paths unaltered.
        const QString bundlePath = path(QStringLiteral("links/My VM.halvane"));
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(QDir().mkpath(bundlePath));
        const VMBundle bundle(bundlePath);

        const QString link = QEMURuntimeDirectory::linkSystemDisk(runtime, bundle);
        // The first system disk is linked as sys-0.qcow2, pointing at the bundle's disk.qcow2. The
        // bundle's Snapshots folder is created if missing and linked into the runtime folder.
        QCOMPARE(link, runtime + QStringLiteral("/sys-0.qcow2"));
        QVERIFY(QFileInfo(bundlePath + QStringLiteral("/Snapshots")).isDir());
        QCOMPARE(linkTarget(link), bundlePath + QStringLiteral("/disk.qcow2"));
        QCOMPARE(linkTarget(runtime + QStringLiteral("/Snapshots")), bundlePath + QStringLiteral("/Snapshots"));

        // A second launch replaces both links, even after they were pointed elsewhere.
        QEMURuntimeDirectory::repointLink(link, path(QStringLiteral("elsewhere.qcow2")));
        QCOMPARE(QEMURuntimeDirectory::linkSystemDisk(runtime, bundle), link);
        QCOMPARE(linkTarget(link), bundlePath + QStringLiteral("/disk.qcow2"));
        QCOMPARE(linkTarget(runtime + QStringLiteral("/Snapshots")), bundlePath + QStringLiteral("/Snapshots"));

        // A folder where a link belongs is not silently kept.
        QVERIFY(QFile::remove(runtime + QStringLiteral("/Snapshots")));
        QVERIFY(QDir().mkpath(runtime + QStringLiteral("/Snapshots/inside")));
        // A non-empty real folder sitting where the Snapshots link belongs must raise FileError
        // instead of being kept or replaced.
        QVERIFY_THROWS_EXCEPTION(FileError, QEMURuntimeDirectory::linkSystemDisk(runtime, bundle));
    }

    void repointing()
    {
        const QString folder = path(QStringLiteral("repoint"));
        QVERIFY(QDir().mkpath(folder));
        const QString link = folder + QStringLiteral("/sys-1.qcow2");

        // A link that does not exist yet is created.
        QEMURuntimeDirectory::repointLink(link, QStringLiteral("/first/target.qcow2"));
        QCOMPARE(linkTarget(link), QStringLiteral("/first/target.qcow2"));
        // Hidden and system entries are listed too, so a leftover temporary link beside
        // sys-1.qcow2 would fail this check.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("sys-1.qcow2")});

        // A reader never finds the link missing or half made while it is re-pointed.
        const QByteArray nativeLink = QFile::encodeName(link);
        std::atomic<bool> stop = false;
        std::atomic<int> badReads = 0;
        std::atomic<int> reads = 0;
        // The reader counts every readlink result that is neither target. A failed read has n < 0
        // and becomes an empty target, so a moment with no link also counts as bad.
        std::thread reader([&] {
            char buffer[256];
            while (!stop) {
                const ssize_t n = ::readlink(nativeLink.constData(), buffer, sizeof buffer);
                const QByteArray target(buffer, n < 0 ? 0 : n);
                if (target != "/first/target.qcow2" && target != "/second/target.qcow2")
                    ++badReads;
                ++reads;
            }
        });
        // Alternates the targets 2000 times; the last pass (i = 1999, odd) leaves
        // "/first/target.qcow2", as checked below.
        for (int i = 0; i < 2000; ++i)
            QEMURuntimeDirectory::repointLink(link, i % 2 ? QStringLiteral("/first/target.qcow2")
                                                          : QStringLiteral("/second/target.qcow2"));
        stop = true;
        reader.join();
        QVERIFY(reads > 0);
        QCOMPARE(badReads.load(), 0);
        QCOMPARE(linkTarget(link), QStringLiteral("/first/target.qcow2"));

        // The rename fails over a folder: errno is reported and no ".sys-2.qcow2.new" stays.
        const QString blocked = folder + QStringLiteral("/sys-2.qcow2");
        // A folder with content at the link's path makes the final rename fail, which the test
        // expects to surface as EISDIR in the POSIX error domain.
        QVERIFY(QDir().mkpath(blocked + QStringLiteral("/content")));
        try {
            QEMURuntimeDirectory::repointLink(blocked, QStringLiteral("/x"));
            QFAIL("the rename over a folder succeeded");
        } catch (const PlatformError &error) {
            QCOMPARE(error.domain(), QStringLiteral("NSPOSIXErrorDomain"));
            QCOMPARE(error.code(), EISDIR);
        }
        // Both checks are needed because QFileInfo::exists follows links: a leftover link pointing
        // at the missing "/x" would not count as existing.
        QVERIFY(!QFileInfo(folder + QStringLiteral("/.sys-2.qcow2.new")).isSymLink());
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/.sys-2.qcow2.new")));
    }
};

HALVANE_TEST_MAIN(TestQEMURuntimeDirectory)
#include "tst_qemuruntimedirectory.moc"
