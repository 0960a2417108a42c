/*
 * Tests how the QEMU runtime directory prepares files and discs for a Windows guest: the UEFI boot
 * script, the graphics marker, the SSH and shared-folder files, and the ISO setup disc built by an
 * external tool. Each test works in its own subfolder of one temporary directory, so the tests
 * never see each other's files. Small helpers read and write files, check that text is ASCII with
 * CR LF line endings, read volume labels straight from the ISO 9660 descriptors, and run isoinfo.
 * Failure cases run the asynchronous task and catch the expected error type, then check that no
 * staging folder or stale disc is left behind.
 */
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "engine/qemu/QEMUGuestDiscs.h"
#include "engine/qemu/QEMUImageTool.h"
#include "engine/qemu/WindowsSSHGuestScript.h"
#include "engine/qemu/WindowsSharesGuestScript.h"
#include "models/HalvaneError.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <sys/stat.h>

using namespace halvane;

namespace {

const QString sshKey = QStringLiteral(
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBuNtETc0YbHjzv2J2xURmJiunJxejvA3bjDzTSgX/z7 halvane@vm");

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives an empty array, so the comparison that uses it fails
    // instead of the test stopping.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFileQEMUGuestDiscs(const QString &path, const QByteArray &data)
{
    // Parent folders are created first, so callers can write into folders that do not exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A short write counts as a failure, not only a failed open.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

bool writeScript(const QString &path, const QByteArray &body)
{
    // The script gets owner read, write and execute permissions, so QProcess can run it as a tool.
    return writeFileQEMUGuestDiscs(path, "#!/bin/sh\n" + body)
           && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool isAscii(const QByteArray &bytes)
{
    for (const char c : bytes) {
        if (uchar(c) > 0x7F)
            return false;
    }
    return true;
}

// Every LF is part of a CR LF.
bool onlyCrLf(const QByteArray &bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // A LF at index 0, or after any byte other than CR, fails the check; for example "a\nb" is
        // rejected and "a\r\nb" passes.
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))
            return false;
    }
    return true;
}

// The volume identifier of the primary (type 1) or Joliet (type 2) volume descriptor, read
// straight from the image's descriptor sectors.
QString volumeIdentifier(const QByteArray &image, int type)
{
    // ISO 9660 volume descriptors start at sector 16 and use 2048-byte sectors; the condition
    // reads only whole sectors, so sector 16 needs an image of at least 34816 bytes.
    for (qsizetype sector = 16; (sector + 1) * 2048 <= image.size(); ++sector) {
        const QByteArray descriptor = image.mid(sector * 2048, 2048);
        // The scan stops at the first sector without the CD001 signature or at the set terminator
        // (type 255).
        if (descriptor.mid(1, 5) != "CD001" || uchar(descriptor[0]) == 255)
            break;
        if (uchar(descriptor[0]) != type)
            continue;
        // The volume identifier takes 32 bytes at offset 40 and is padded with spaces, which
        // trimmed() removes.
        const QByteArray field = descriptor.mid(40, 32);
        if (type == 1)
            return QString::fromLatin1(field).trimmed();
        // Joliet: UCS-2 big-endian; the escape sequence at 88 names the level.
        if (descriptor.mid(88, 2) != "%/")
            continue;
        QString text;
        for (int i = 0; i + 1 < field.size(); i += 2)
            text += QChar(char16_t(uchar(field[i]) << 8 | uchar(field[i + 1])));
        return text.trimmed();
    }
    return {};
}

QByteArray isoinfo(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("/usr/bin/isoinfo"), arguments);
    // isoinfo gets at most 20 seconds; a timeout or a non-zero exit code gives an empty result,
    // which then fails the comparison.
    if (!process.waitForFinished(20000) || process.exitCode() != 0)
        return {};
    return process.readAllStandardOutput();
}

// Returns the caught error only if it has the expected type; any other std::exception is logged
// and yields nullopt, so the caller's QVERIFY fails. A normal finish also yields nullopt.
template<typename Error>
std::optional<Error> failureOfQEMUGuestDiscs(Task<std::optional<QString>> task)
{
    try {
        test::runTask(task);
    } catch (const Error &error) {
        return error;
    } catch (const std::exception &error) {
        qWarning("unexpected error: %s", error.what());
    }
    return std::nullopt;
}

} // namespace

class TestQEMUGuestDiscs : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // Creates the subfolder if it is missing and returns its path, which serves as the runtime
    // directory of one test.
    QString runtime(const QString &name) const
    {
        const QString path = m_dir.filePath(name);
        QDir().mkpath(path);
        return path;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void bootScript()
    {
        const QString run = runtime(QStringLiteral("boot"));
        // The returned path is the boot folder, and startup.nsh inside it uses plain LF line
        // endings.
        QCOMPARE(QEMURuntimeDirectory::writeBootScript(run), run + QStringLiteral("/boot"));
        // The shell tries fs2, fs1, fs3 and fs4 in that order; the block appears three times
        // before the failure message.
        const QByteArray block = "fs2:\\efi\\boot\\bootaa64.efi\n"
                                 "fs1:\\efi\\boot\\bootaa64.efi\n"
                                 "fs3:\\efi\\boot\\bootaa64.efi\n"
                                 "fs4:\\efi\\boot\\bootaa64.efi\n";
        QCOMPARE(readAll(run + QStringLiteral("/boot/startup.nsh")),
                 "@echo -off\n"
                 "echo Halvane: booting the Windows installer...\n"
                     + block + block + block + "echo Halvane: no Windows installer found.\n");
        // Written again at the next launch.
        QCOMPARE(QEMURuntimeDirectory::writeBootScript(run), run + QStringLiteral("/boot"));
    }

    void graphicsMarker()
    {
        const QString run = runtime(QStringLiteral("marker"));
        const auto marker = [](bool accelerated) {
            return QString::fromLatin1(accelerated ? "accelerated\r\n\r\n" : "basic\r\n\r\n");
        };
        // The callback turns the accelerated flag into the marker text; the file is rewritten on
        // each call.
        const QString file = QEMURuntimeDirectory::writeGraphicsMarker(run, true, marker);
        QCOMPARE(file, run + QStringLiteral("/sh/Halvane-Graphics.txt"));
        QCOMPARE(readAll(file), QByteArray("accelerated\r\n\r\n"));
        QEMURuntimeDirectory::writeGraphicsMarker(run, false, marker);
        QCOMPARE(readAll(file), QByteArray("basic\r\n\r\n"));

        // A text the guest could not read is refused and the marker stays as it was.
        const auto foreign = [](bool) { return QStringLiteral("b\u00e4sic\r\n"); };
        // The ä is not ASCII, so the write throws FileError before the existing marker is
        // replaced.
        QVERIFY_THROWS_EXCEPTION(FileError, QEMURuntimeDirectory::writeGraphicsMarker(run, false, foreign));
        QCOMPARE(readAll(file), QByteArray("basic\r\n\r\n"));
        // Hidden files are listed too, which shows that the refused write left no other file, such
        // as a temporary one, in the folder.
        QCOMPARE(QDir(run + QStringLiteral("/sh")).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("Halvane-Graphics.txt")});
    }

    void sshAndSharesFiles()
    {
        const QString run = runtime(QStringLiteral("setup"));
        // The key is passed with a trailing LF, yet the key file ends in exactly one CR LF.
        const QString folder = QEMURuntimeDirectory::writeSSHDisk(run, sshKey + QStringLiteral("\n"));
        QCOMPARE(folder, run + QStringLiteral("/sh"));
        QCOMPARE(readAll(folder + QStringLiteral("/halvane-ssh.pub")), sshKey.toLatin1() + "\r\n");
        const QByteArray script = readAll(folder + QStringLiteral("/Configure-Halvane-SSH.cmd"));
        // The script is built from the key without its newline and must match byte for byte.
        QCOMPARE(script, WindowsSSHGuestScript::configureScript(sshKey).toLatin1());
        QVERIFY(isAscii(script) && onlyCrLf(script));

        // The shares files go to the same folder that writeSSHDisk returned, next to the SSH
        // files.
        QCOMPARE(QEMURuntimeDirectory::writeSharesDisk(run, 8123, QStringLiteral("a1b2c3")), folder);
        QCOMPARE(readAll(folder + QStringLiteral("/halvane-shares.txt")),
                 QByteArray("Halvane shared folders\r\n"
                            "======================\r\n"
                            "\r\n"
                            "Double-click Connect-Halvane-Shares.cmd on this disc to map the shared folders,\r\n"
                            "or map them by hand in File Explorer (\"Map network drive\"):\r\n"
                            "\r\n"
                            "    http://10.0.2.2:8123/a1b2c3/\r\n"
                            "\r\n"
                            "If that address is rejected, try the UNC form instead:\r\n"
                            "\r\n"
                            "    \\\\10.0.2.2@8123\\a1b2c3\r\n"
                            "\r\n"
                            "The address changes if the host port changes, so use this disc rather than\r\n"
                            "writing the address down.\r\n"));
        const QByteArray connect = readAll(folder + QStringLiteral("/Connect-Halvane-Shares.cmd"));
        QCOMPARE(connect, WindowsSharesGuestScript::connectScript(8123, QStringLiteral("a1b2c3")).toLatin1());
        // The SSH files written first are still there.
        QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("Configure-Halvane-SSH.cmd"),
                                     QStringLiteral("Connect-Halvane-Shares.cmd"), QStringLiteral("halvane-shares.txt"),
                                     QStringLiteral("halvane-ssh.pub")}));

        // A key the script refuses writes nothing, not even the key file.
        const QString other = runtime(QStringLiteral("setup-refused"));
        // The script builder rejects this key with HalvaneError before any file is written.
        QVERIFY_THROWS_EXCEPTION(HalvaneError, QEMURuntimeDirectory::writeSSHDisk(other, QStringLiteral("ssh-rsa AAAA x")));
        QVERIFY(QDir(other + QStringLiteral("/sh")).isEmpty());
        // A key with a non-ASCII comment is refused by the key file's ASCII rule.
        QVERIFY_THROWS_EXCEPTION(FileError,
                                 QEMURuntimeDirectory::writeSSHDisk(other, sshKey + QStringLiteral("\u00e9")));
        // FileError here means the key file's own ASCII check failed, and the key file was not
        // created.
        QVERIFY(!QFileInfo::exists(other + QStringLiteral("/sh/halvane-ssh.pub")));
    }

    void setupDisc()
    {
        // The test is skipped on hosts where the disc tool is missing.
        if (!QFileInfo::exists(QEMURuntimeDirectory::DebianDiscTool))
            QSKIP("xorriso is not installed");
        const QString run = runtime(QStringLiteral("disc"));
        // The XML holds non-ASCII characters, so the comparison at the end checks that it is
        // stored as UTF-8.
        const WindowsSetupFiles files{QStringLiteral("<?xml version=\"1.0\"?>\n<unattend>Gr\u00fc\u00dfe</unattend>\n"),
                                      QStringLiteral("@echo off\r\necho first logon\r\n")};
        const std::optional<QString> image
            = test::runTask(QEMURuntimeDirectory::writeWindowsSetup(files, run), std::chrono::seconds(60));
        QCOMPARE(image, std::optional<QString>(run + QStringLiteral("/setup.iso")));
        // The staging folder is removed once the disc is built.
        QVERIFY(!QFileInfo::exists(run + QStringLiteral("/ws")));
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(*image).constData(), &status), 0);
        // The disc must have permissions 0600 (owner read and write only).
        QCOMPARE(status.st_mode & 07777, mode_t(0600));

        const QByteArray bytes = readAll(*image);
        QCOMPARE(volumeIdentifier(bytes, 1), QStringLiteral("HLVSETUP"));
        // The primary and Joliet descriptors must carry the same label.
        QCOMPARE(volumeIdentifier(bytes, 2), QStringLiteral("HLVSETUP"));
        if (!QFileInfo::exists(QStringLiteral("/usr/bin/isoinfo")))
            QSKIP("genisoimage is not installed");
        const QByteArray listing = isoinfo({QStringLiteral("-J"), QStringLiteral("-l"), QStringLiteral("-i"), *image});
        // Spaces on both sides make the match a whole file name in the listing.
        QVERIFY2(listing.contains(" Autounattend.xml "), listing.constData());
        QVERIFY2(listing.contains(" Halvane-FirstLogon.cmd "), listing.constData());
        QCOMPARE(isoinfo({QStringLiteral("-J"), QStringLiteral("-x"), QStringLiteral("/Autounattend.xml"),
                          QStringLiteral("-i"), *image}),
                 files.autounattendXML.toUtf8());
        QCOMPARE(isoinfo({QStringLiteral("-J"), QStringLiteral("-x"), QStringLiteral("/Halvane-FirstLogon.cmd"),
                          QStringLiteral("-i"), *image}),
                 QByteArray("@echo off\r\necho first logon\r\n"));

        // No setup files: the disc and a leftover staging folder go, nothing is made.
        QVERIFY(writeFileQEMUGuestDiscs(run + QStringLiteral("/ws/stale.txt"), "x"));
        // With no setup files the task gives nullopt and removes both the old disc and the staging
        // folder.
        QCOMPARE(test::runTask(QEMURuntimeDirectory::writeWindowsSetup(std::nullopt, run)), std::nullopt);
        QVERIFY(!QFileInfo::exists(run + QStringLiteral("/setup.iso")));
        QVERIFY(!QFileInfo::exists(run + QStringLiteral("/ws")));
    }

    void setupDiscFailures()
    {
        const QString run = runtime(QStringLiteral("disc-failures"));
        const WindowsSetupFiles files{QStringLiteral("<unattend/>"), QStringLiteral("echo ok\r\n")};

        // A first-logon script that is not ASCII: nothing is built and no staging is left.
        QVERIFY(writeFileQEMUGuestDiscs(run + QStringLiteral("/setup.iso"), "old disc"));
        const WindowsSetupFiles foreign{QStringLiteral("<unattend/>"), QStringLiteral("echo caf\u00e9\r\n")};
        const auto notAscii = failureOfQEMUGuestDiscs<HalvaneError>(QEMURuntimeDirectory::writeWindowsSetup(foreign, run));
        QVERIFY(notAscii);
        QCOMPARE(notAscii->kind(), HalvaneError::Kind::invalidConfiguration);
        QCOMPARE(notAscii->text(), QStringLiteral("first logon script is not ASCII"));
        QVERIFY(!QFileInfo::exists(run + QStringLiteral("/ws")));
        QVERIFY(!QFileInfo::exists(run + QStringLiteral("/setup.iso")));

        // A tool that fails: its message, trimmed, reaches the user; the tool saw the staged
        // files and the arguments below.
        const QString tool = m_dir.filePath(QStringLiteral("failing-tool"));
        const QString seen = m_dir.filePath(QStringLiteral("tool-saw"));
        // The fake tool writes each argument on its own line and then lists $8, which is the
        // staging folder: -as(1) mkisofs(2) -J(3) -V(4) HLVSETUP(5) -o(6) iso(7) ws(8).
        QVERIFY(writeScript(tool, "printf '%s\\n' \"$@\" > '" + QFile::encodeName(seen) + "'\n"
                                  "ls \"$8\" >> '" + QFile::encodeName(seen) + "'\n"
                                  "printf '  xorriso : FAILURE : no space\\n\\n' >&2\nexit 5\n"));
        const auto failed = failureOfQEMUGuestDiscs<HalvaneError>(QEMURuntimeDirectory::writeWindowsSetup(files, run, tool));
        QVERIFY(failed);
        QCOMPARE(failed->kind(), HalvaneError::Kind::vmStartupFailed);
        // The tool's stderr "  xorriso : FAILURE : no space\n\n" has its leading spaces and
        // trailing newlines trimmed before the message gets its prefix.
        QCOMPARE(failed->text(), QStringLiteral("Could not prepare the Windows setup disc: xorriso : FAILURE : no space"));
        QCOMPARE(readAll(seen), "-as\nmkisofs\n-J\n-V\nHLVSETUP\n-o\n" + QFile::encodeName(run) + "/setup.iso\n"
                                    + QFile::encodeName(run) + "/ws\nAutounattend.xml\nHalvane-FirstLogon.cmd\n");
        QVERIFY(!QFileInfo::exists(run + QStringLiteral("/ws")));

        // Standard error that is not UTF-8 leaves the message empty.
        const QString garbled = m_dir.filePath(QStringLiteral("garbled-tool"));
        // The bytes 0xFF and 0xFE never occur in UTF-8, so the decoded message is empty and only
        // the prefix remains.
        QVERIFY(writeScript(garbled, "printf '\\377\\376 broken' >&2\nexit 1\n"));
        const auto empty = failureOfQEMUGuestDiscs<HalvaneError>(QEMURuntimeDirectory::writeWindowsSetup(files, run, garbled));
        QVERIFY(empty);
        QCOMPARE(empty->text(), QStringLiteral("Could not prepare the Windows setup disc: "));

        // A missing tool is a launch failure of its own, not the setup-disc message.
        const auto missing = failureOfQEMUGuestDiscs<PlatformError>(
            QEMURuntimeDirectory::writeWindowsSetup(files, run, m_dir.filePath(QStringLiteral("no-such-tool"))));
        QVERIFY(missing);
        QCOMPARE(missing->domain(), QEMUImageTool::ProcessErrorDomain);
        QVERIFY(!QFileInfo::exists(run + QStringLiteral("/ws")));
    }
};

HALVANE_TEST_MAIN(TestQEMUGuestDiscs)
#include "tst_qemuguestdiscs.moc"
