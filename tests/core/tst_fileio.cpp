#include "core/files/FileIO.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

enum class Operation { Read, WriteInPlace, WriteAtomically };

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
        QVERIFY(QFile::link(target, link));

        try {
            perform(operation, link);
            QFAIL("a symbolic link was followed");
        } catch (const FileError &error) {
            QCOMPARE(error.kind(), FileError::Kind::SymbolicLink);
            QCOMPARE(error.path(), link);
        }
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
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);

        // The peer end stays open for the whole attempt; a reader end may be opened without
        // blocking, a writer end only once a reader exists, so it gets one of its own.
        int keepReader = -1;
        int peer = -1;
        if (peerOpen) {
            if (operation == Operation::Read) {
                keepReader = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                peer = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            } else {
                peer = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            }
            QVERIFY(peer >= 0);
        }

        QFuture<int> attempt = QtConcurrent::run([operation, path] {
            try {
                perform(operation, path);
                return -1;
            } catch (const FileError &error) {
                return int(error.kind());
            }
        });
        const bool finished = QTest::qWaitFor([&] { return attempt.isFinished(); }, 5000);
        if (!finished) {
            // Release the blocked thread so the run can end: give it the missing other end.
            const int release = ::open(native.constData(),
                                       (operation == Operation::Read ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
            attempt.waitForFinished();
            if (release >= 0)
                ::close(release);
        }
        for (const int fd : {peer, keepReader}) {
            if (fd >= 0)
                ::close(fd);
        }
        QVERIFY2(finished, "the call blocked on a FIFO");
        QCOMPARE(attempt.result(), int(FileError::Kind::NotRegularFile));
    }

    void writeInPlaceReplacesContentAndKeepsTheFile()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath("disk.manifest");
        files::writeInPlace(path, "a longer first content");
        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
        files::writeInPlace(path, "short");
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
        QCOMPARE(contentOf(path), QByteArray("short"));
        QCOMPARE(after.st_ino, before.st_ino);
    }

    void folderIsNotARegularFile_data() { operations_data(); }
    void folderIsNotARegularFile()
    {
        QFETCH(Operation, operation);
        QTemporaryDir folder;
        const QString path = folder.filePath("config.json");
        QVERIFY(QDir().mkdir(path));
        QVERIFY_THROWS_EXCEPTION(FileError, perform(operation, path));
        QVERIFY(QFileInfo(path).isDir());
    }
};

HALVANE_TEST_MAIN(FileIOTest)
#include "tst_fileio.moc"
