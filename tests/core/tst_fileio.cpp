/*
 * Checks the files helpers read, writeInPlace, writeAtomically and copyKeepingHoles. The three
 * single-file calls go through perform, so each refusal test (symbolic link, FIFO, folder) runs
 * once per call from a shared data table. A FIFO attempt runs on a worker thread, so a blocking
 * call shows up as a timeout instead of hanging the run. The sync and publish order of
 * writeAtomically is checked by tracing a helper program's system calls with strace. Copies are
 * checked for bytes, permissions, allocated size and leftover files.
 */
#include "core/files/FileIO.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

// Selects which helper perform calls, so a single test body can cover all three.
enum class Operation { Read, WriteInPlace, WriteAtomically };

// The result of read is discarded; callers only care whether the call throws FileError.
void perform(Operation operation, const QString &path)
{
    switch (operation) {
    case Operation::Read:
        (void)files::read(path);
        break;
    case Operation::WriteInPlace:
        files::writeInPlace(path, "new");
        break;
    case Operation::WriteAtomically:
        files::writeAtomically(path, "new");
        break;
    }
}

// A run of bytes written at offset. Everything in the file outside the listed stretches is left
// unwritten as a hole.
struct Stretch
{
    qint64 offset;
    qint64 length;
};

// st_blocks counts 512-byte units, so multiplying by 512 gives the bytes actually allocated. The
// function returns -1 if stat fails.
qint64 allocatedBytes(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512 : -1;
}

// A placeholder is returned when the file cannot be opened, so a missing file never compares equal
// to empty content.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

class FileIOTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // This is the shared table. Other tests' _data slots call it so that each of those tests runs
    // once per operation.
    void operations_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::newRow("read") << Operation::Read;
        QTest::newRow("write in place") << Operation::WriteInPlace;
        QTest::newRow("write atomically") << Operation::WriteAtomically;
    }

    // Each of the three refuses a link at the last component and leaves its target alone, so a
    // bundle file cannot be turned into a way to read or replace a file elsewhere.
    void symbolicLinkIsRefused_data() { operations_data(); }
    void symbolicLinkIsRefused()
    {
        QFETCH(Operation, operation);
        QTemporaryDir folder;
        const QString target = folder.filePath("outside.json");
        const QString link = folder.filePath("config.json");
        QFile out(target);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write("old") == 3);
        out.close();
        // The link is made after the target holds "old", so any write or truncation through the
        // link would show up in the target.
        QVERIFY(QFile::link(target, link));

        try {
            perform(operation, link);
            // This line is reached only if perform returned normally.
            QFAIL("a symbolic link was followed");
        } catch (const FileError &error) {
            QCOMPARE(error.kind(), FileError::Kind::SymbolicLink);
            QCOMPARE(error.path(), link);
        }
        // Both the target's content and the link itself must be unchanged after the refusal.
        QCOMPARE(contentOf(target), QByteArray("old"));
        QVERIFY(QFileInfo(link).isSymLink());
    }

    // A FIFO where a regular file belongs must fail at once, with or without a peer on its
    // other end; before, reading blocked the calling thread until a writer came.
    void fifoIsRefusedWithoutBlocking_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<bool>("peerOpen");
        QTest::newRow("read, no writer") << Operation::Read << false;
        QTest::newRow("read, writer open") << Operation::Read << true;
        QTest::newRow("write in place, no reader") << Operation::WriteInPlace << false;
        QTest::newRow("write in place, reader open") << Operation::WriteInPlace << true;
    }
    void fifoIsRefusedWithoutBlocking()
    {
        QFETCH(Operation, operation);
        QFETCH(bool, peerOpen);
        QTemporaryDir folder;
        const QString path = folder.filePath("config.json");
        const QByteArray native = QFile::encodeName(path);
        // The FIFO sits exactly where the operation expects a regular file.
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);

        // The peer end stays open for the whole attempt; a reader end may be opened without
        // blocking, a writer end only once a reader exists, so it gets one of its own.
        int keepReader = -1;
        int peer = -1;
        if (peerOpen) {
            if (operation == Operation::Read) {
                // A read end opens at once with O_NONBLOCK. It is kept open so that the following
                // non-blocking write open finds a reader; without one, that open fails with ENXIO.
                keepReader = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                peer = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            } else {
                // For a write, the peer is a read end, which opens without blocking whether or not
                // a writer exists.
                peer = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            }
            QVERIFY(peer >= 0);
        }

        // The attempt runs on a pool thread so a blocking call cannot stall the test thread. It
        // yields -1 on success, or the numeric kind of the FileError.
        QFuture<int> attempt = QtConcurrent::run([operation, path] {
            try {
                perform(operation, path);
                return -1;
            } catch (const FileError &error) {
                return int(error.kind());
            }
        });
        // If the attempt has not finished within 5000 ms, the call is treated as blocked.
        const bool finished = QTest::qWaitFor([&] { return attempt.isFinished(); }, 5000);
        if (!finished) {
            // Release the blocked thread so the run can end: give it the missing other end.
            const int release = ::open(native.constData(),
                                       (operation == Operation::Read ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
            attempt.waitForFinished();
            if (release >= 0)
                ::close(release);
        }
        // The peers are closed only after the attempt is done, so each row's peer stays open for
        // the whole call.
        for (const int fd : {peer, keepReader}) {
            if (fd >= 0)
                ::close(fd);
        }
        // The verdict is checked after the descriptors are closed, because a failing QVERIFY2
        // returns from the test at once.
        QVERIFY2(finished, "the call blocked on a FIFO");
        // Every row, with or without a peer, expects NotRegularFile.
        QCOMPARE(attempt.result(), int(FileError::Kind::NotRegularFile));
    }

    void writeInPlaceReplacesContentAndKeepsTheFile()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath("disk.manifest");
        // The first content is longer than the second, so a write that did not truncate would
        // leave trailing bytes after "short".
        files::writeInPlace(path, "a longer first content");
        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
        files::writeInPlace(path, "short");
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
        QCOMPARE(contentOf(path), QByteArray("short"));
        // The same inode shows the file was rewritten where it stands, not replaced by a new file
        // under the name.
        QCOMPARE(after.st_ino, before.st_ino);
    }

    // Each time the file is published under its name (a link of the unnamed temporary file
    // for a first write, a rename over the old file for a replacement), its data was synced
    // before and the folder is synced after, before anything else is published: watched with
    // strace in a program that does nothing else.
    void writeAtomicallySyncsFileThenPublishesThenSyncsFolder()
    {
        const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
        if (strace.isEmpty())
            QSKIP("strace is not installed");
        QTemporaryDir folder;
        const QString path = folder.filePath("config.json");
        const QString trace = folder.filePath("trace.txt");
        QProcess tool;
        // -f follows threads and children, -qq suppresses strace's own messages, -o sends the
        // trace to a file, and -e limits it to the open, sync, rename and link calls. The helper
        // writes the path twice: first {"a":1}, then {"a":2}.
        tool.start(strace, {QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), trace,
                            QStringLiteral("-e"),
                            QStringLiteral("trace=open,openat,fsync,fdatasync,rename,renameat,renameat2,link,linkat"),
                            test::helperProgram(QStringLiteral("atomic_write_tool")), path,
                            QStringLiteral("{\"a\":1}"), QStringLiteral("{\"a\":2}")});
        QVERIFY(tool.waitForFinished(60000));
        const QByteArray errors = tool.readAllStandardError();
        // An error mentioning ptrace means tracing is not allowed on this host, so the test is
        // skipped rather than failed.
        if (tool.exitCode() != 0 && errors.contains("ptrace"))
            QSKIP(qPrintable(QStringLiteral("strace cannot trace here: ") + QString::fromLocal8Bit(errors)));
        QCOMPARE(tool.exitCode(), 0);
        QCOMPARE(contentOf(path), QByteArray("{\"a\":2}"));

        const QStringList lines = QString::fromLocal8Bit(contentOf(trace)).split(u'\n');
        // strace prints path arguments in double quotes, so matching the quoted path avoids
        // hitting longer paths that merely contain it.
        const QString quotedPath = u'"' + path + u'"';
        const QString quotedFolder = u'"' + QDir(folder.path()).absolutePath() + u'"';
        // The calls that give the new file its name: the path is their last name argument.
        QList<qsizetype> published;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString &line = lines[i];
            // Only successful calls are counted, since strace ends those lines with "= 0".
            // "rename" and "link" also match their *at variants.
            if ((line.contains(QStringLiteral("rename")) || line.contains(QStringLiteral("link")))
                && line.contains(quotedPath) && line.endsWith(QStringLiteral("= 0")))
                published.append(i);
        }
        // The two publishes are the first write's link and the replacement's rename. Any other
        // count dumps the whole trace.
        QVERIFY2(published.size() == 2, qPrintable(lines.join(u'\n')));
        // " +=" absorbs strace's padding before the result. Capture 2 is the descriptor that was
        // synced.
        static const QRegularExpression sync(QStringLiteral("f(data)?sync\\((\\d+)\\) += 0$"));
        // Capture 2 is the descriptor returned by opening a directory.
        static const QRegularExpression folderOpened(QStringLiteral("open(at)?\\(.*O_DIRECTORY.*\\) += (\\d+)$"));
        qsizetype previous = -1;
        for (qsizetype n = 0; n < published.size(); ++n) {
            bool dataSynced = false;
            // Any fsync or fdatasync in the window counts here; its descriptor is not tied to the
            // file.
            for (qsizetype i = previous + 1; i < published[n]; ++i)
                dataSynced = dataSynced || sync.match(lines[i]).hasMatch();
            QVERIFY2(dataSynced, qPrintable(lines.join(u'\n')));
            const qsizetype next = n + 1 < published.size() ? published[n + 1] : lines.size();
            QString folderDescriptor;
            bool folderSynced = false;
            // The folder's descriptor comes from an open of exactly the folder's path, which must
            // be followed by a comma so longer paths do not match. A sync only counts if it uses
            // that descriptor, and the loop stops at the first one that does.
            for (qsizetype i = published[n] + 1; i < next && !folderSynced; ++i) {
                const QRegularExpressionMatch opened = folderOpened.match(lines[i]);
                if (opened.hasMatch() && lines[i].contains(quotedFolder + u','))
                    folderDescriptor = opened.captured(2);
                const QRegularExpressionMatch synced = sync.match(lines[i]);
                folderSynced = !folderDescriptor.isEmpty() && synced.hasMatch() && synced.captured(2) == folderDescriptor;
            }
            QVERIFY2(folderSynced, qPrintable(lines.join(u'\n')));
            previous = published[n];
        }
    }

    // A copy has the source's size, bytes and permission bits, and takes the room of its data
    // only: the holes of a sparse file stay holes.
    void copyKeepingHoles_data()
    {
        constexpr qint64 MiB = 1024 * 1024;
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<Stretch>>("data");
        // The expected allocation is each stretch rounded out to whole 4 KiB blocks. For "data in
        // the middle", bytes MiB+10 through 4 MiB+9 touch blocks 256 to 1024, which is 769 blocks
        // or 3 MiB + 4096 bytes.
        QTest::addColumn<qint64>("dataBytes"); // the data's 4 KiB blocks
        QTest::newRow("empty") << qint64(0) << QList<Stretch>{} << qint64(0);
        QTest::newRow("only a hole") << 8 * MiB << QList<Stretch>{} << qint64(0);
        QTest::newRow("data at both ends") << 8 * MiB << QList<Stretch>{{0, 65536}, {8 * MiB - 100, 100}}
                                           << qint64(65536 + 4096);
        QTest::newRow("data in the middle, a hole to the end")
            << 16 * MiB << QList<Stretch>{{MiB + 10, 3 * MiB}} << 3 * MiB + 4096;
        QTest::newRow("no hole") << 3 * MiB + 5 << QList<Stretch>{{0, 3 * MiB + 5}} << 3 * MiB + 4096;
    }

    void copyKeepingHoles()
    {
        QFETCH(qint64, size);
        QFETCH(QList<Stretch>, data);
        QFETCH(qint64, dataBytes);
        QTemporaryDir folder;
        const QString from = folder.filePath("disk.img");
        const QString to = folder.filePath("copy.img");
        {
            QFile file(from);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // resize extends the file without writing, leaving holes wherever no stretch is
            // written.
            QVERIFY(file.resize(size));
            for (const Stretch &stretch : data) {
                QVERIFY(file.seek(stretch.offset));
                QByteArray bytes(stretch.length, Qt::Uninitialized);
                for (qint64 i = 0; i < stretch.length; ++i)
                    bytes[i] = char(1 + (stretch.offset + i) % 251);
                QCOMPARE(file.write(bytes), stretch.length);
            }
        }
        // The permissions are set to an unusual value, so a copy that kept default permissions
        // would not match.
        QVERIFY(QFile::setPermissions(from, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        // The destination already exists with other content, so the copy must replace it.
        files::writeInPlace(to, "an older copy");

        files::copyKeepingHoles(from, to);
        QCOMPARE(QFileInfo(to).size(), size);
        QVERIFY(contentOf(to) == contentOf(from));
        QCOMPARE(QFileInfo(to).permissions(), QFileInfo(from).permissions());
        const qint64 allocated = allocatedBytes(to);
        // The allocation may exceed the data's blocks by at most 64 KiB; the actual figure is
        // printed on failure.
        QVERIFY2(allocated >= dataBytes && allocated <= dataBytes + 64 * 1024, qPrintable(QString::number(allocated)));
        // Only the source and the copy remain, meaning no temporary file was left.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

    // A cancelled copy and one from a link leave the destination as it was and no temporary
    // file behind.
    void copyKeepingHolesLeavesNothingHalfDone()
    {
        QTemporaryDir folder;
        const QString from = folder.filePath("disk.img");
        const QString to = folder.filePath("copy.img");
        files::writeInPlace(from, QByteArray(100000, 'd'));
        files::writeInPlace(to, "an older copy");
        // A predicate that returns true cancels the copy, which must throw CancelledError.
        QVERIFY_THROWS_EXCEPTION(CancelledError, files::copyKeepingHoles(from, to, [] { return true; }));
        QVERIFY(QFile::link(from, folder.filePath("link.img")));
        // A source given as a symbolic link is refused with FileError.
        QVERIFY_THROWS_EXCEPTION(FileError, files::copyKeepingHoles(folder.filePath("link.img"), to));
        QCOMPARE(contentOf(to), QByteArray("an older copy"));
        // The three entries are the source, the destination and the link, with nothing else left
        // behind.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 3);
    }

    void folderIsNotARegularFile_data() { operations_data(); }
    void folderIsNotARegularFile()
    {
        QFETCH(Operation, operation);
        QTemporaryDir folder;
        const QString path = folder.filePath("config.json");
        // A folder occupies the path. Each operation must throw and leave the folder in place.
        QVERIFY(QDir().mkdir(path));
        QVERIFY_THROWS_EXCEPTION(FileError, perform(operation, path));
        QVERIFY(QFileInfo(path).isDir());
    }
};

HALVANE_TEST_MAIN(FileIOTest)
#include "tst_fileio.moc"
