// What a failed save of a VM's memory tells the user: what to do about the VM's folder, in
// words, with the system's own detail after them, and never the state's internal file name.

#include "services/lifecycle/SaveStateFailureText.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include <unistd.h>

using namespace halvane;

namespace {

const QString saveStateFolder = QStringLiteral("/home/ana/Halvane/VMs/Broken.halvane");
constexpr qint64 saveStateNeed = qint64(2048) << 20;

QString cannotWrite(const QString &folder, const QString &detail)
{
    return QStringLiteral("Halvane can't write to this VM's folder (%1), so its memory could not be saved. Make the "
                          "folder writable for your user, or shut the VM down instead. The system said: %2.")
        .arg(folder, detail);
}

QString diskFull(const QString &folder, const QString &detail)
{
    return QStringLiteral("The disk that holds this VM's folder (%1) is full, so its memory could not be saved. "
                          "Suspending needs up to 2 GB free there: free some space, or shut the VM down instead. "
                          "The system said: %2.")
        .arg(folder, detail);
}

} // namespace

class TestSaveStateFailureText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void byErrorNumber_data()
    {
        QTest::addColumn<int>("errorNumber");
        QTest::addColumn<QString>("expected");
        QTest::newRow("EACCES") << int(EACCES) << cannotWrite(saveStateFolder, QStringLiteral("Permission denied"));
        QTest::newRow("EPERM (chattr +i)") << int(EPERM)
                                           << cannotWrite(saveStateFolder, QStringLiteral("Operation not permitted"));
        QTest::newRow("ENOSPC") << int(ENOSPC) << diskFull(saveStateFolder, QStringLiteral("No space left on device"));
        QTest::newRow("EROFS (read-only bind mount)")
            << int(EROFS)
            << QStringLiteral("This VM's folder (%1) is on a disk mounted read-only, so its memory could not be saved. "
                              "Shut the VM down instead, or move it to a disk that can be written. The system said: "
                              "Read-only file system.")
                   .arg(saveStateFolder);
        QTest::newRow("another number has no words of its own") << int(EIO) << QString();
    }

    void byErrorNumber()
    {
        QFETCH(int, errorNumber);
        QFETCH(QString, expected);
        QCOMPARE(SaveStateFailureText::forErrno(errorNumber, saveStateFolder, saveStateNeed), expected);
    }

    // A folder that takes a small file: the engine's words decide, without its file's name.
    void fromTheEnginesWords_data()
    {
        QTest::addColumn<QString>("engineReason");
        QTest::addColumn<QString>("expected"); // %1: the folder

        QTest::newRow("state file refused") << QStringLiteral("The file \u201cstate.vzvmsave\u201d couldn\u2019t be saved. "
                                                              "Operation not permitted")
                                            << cannotWrite(QStringLiteral("%1"), QStringLiteral("Operation not permitted"));
        QTest::newRow("disk filled while writing")
            << QStringLiteral("Unable to write to file: No space left on device")
            << diskFull(QStringLiteral("%1"), QStringLiteral("No space left on device"));
        QTest::newRow("anything else")
            << QStringLiteral("The file \u201cstate.vzvmsave\u201d couldn\u2019t be saved. Input/output error")
            << QStringLiteral("Halvane could not save this VM's memory into its folder (%1). Try again, or shut the VM "
                              "down instead. The system said: Input/output error.");
    }

    void fromTheEnginesWords()
    {
        QFETCH(QString, engineReason);
        QFETCH(QString, expected);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString words = SaveStateFailureText::describe(folder.path(), saveStateNeed, engineReason);
        QCOMPARE(words, expected.arg(folder.path()));
        QVERIFY(!words.contains(QStringLiteral("vzvmsave")));
        // The write check leaves nothing behind.
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // A folder this user may not write into is found by trying, whatever the engine said.
    void unwritableFolderIsFound()
    {
        if (::geteuid() == 0)
            QSKIP("root writes into any folder; the permission rows above cover the words");
        QTemporaryDir folder;
        QVERIFY(QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const QString words = SaveStateFailureText::describe(folder.path(), saveStateNeed, QStringLiteral("odd"));
        QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QCOMPARE(words, cannotWrite(folder.path(), QStringLiteral("Permission denied")));
    }
};

HALVANE_TEST_MAIN(TestSaveStateFailureText)
#include "tst_savestatefailuretext.moc"
