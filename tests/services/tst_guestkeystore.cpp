/*
 * Tests for the per-VM guest SSH key store and host-key verification, run against real files under
 * the application data folder. Each slot works with a VM uuid and then checks the stored files,
 * their modes, the log lines and the thrown errors. Key generation runs the real ssh-keygen or a
 * helper program. The local helpers read permission bits and inode numbers with stat. They also
 * ask ssh-keygen to derive a public key from the stored private key, so the test can check that
 * the two halves of the pair belong together.
 */
#include "core/Directories.h"
#include "core/errors/Error.h"
#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "models/HalvaneError.h"
#include "services/guest/GuestHostKeyChangedError.h"
#include "services/guest/GuestHostKeyStore.h"
#include "services/guest/GuestKeyStore.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>

#include <sys/stat.h>

using namespace halvane;

namespace {

// Masks off the file-type bits and keeps only the permission bits. A failed stat yields 0, so a
// missing path makes the comparison fail instead of raising an error.
mode_t modeOf(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return status.st_mode & 0777;
}

// An unchanged inode shows that a later call did not rewrite or replace the file. Gives 0 when
// stat fails.
ino_t inodeOf(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return status.st_ino;
}

// What ssh-keygen derives from the private key, without its comment.
QString publicKeyDerivedFrom(const QString &privateKeyPath)
{
    QProcess process;
    process.start(QStringLiteral("/usr/bin/ssh-keygen"), {QStringLiteral("-y"), QStringLiteral("-f"), privateKeyPath});
    // Waits up to 20 seconds. If ssh-keygen fails or is missing, stdout is empty, so the caller's
    // comparison fails instead of throwing.
    process.waitForFinished(20000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString withoutComment(const QString &publicKey)
{
    // Keeps the type and base64 fields. For example, "ssh-ed25519 AAAA halvane-0A1B2C3D" becomes
    // "ssh-ed25519 AAAA".
    return publicKey.section(u' ', 0, 1);
}

} // namespace

class GuestKeyStoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Uses a fixed uuid so the folder name and the key comment can be compared with exact strings.
    void keyPairIsMadeOnceThenReused()
    {
        const QUuid id(QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
        LogCapture capture;
        const GuestKeyStore::KeyPair pair = test::runTask(GuestKeyStore::keyPair(id));

        const QString folder = GuestKeyStore::directory(id);
        // The folder uses the uppercase uuid without braces, even though the id was written in
        // lowercase.
        QCOMPARE(folder, Directories::applicationData() + QStringLiteral("/GuestKeys/0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
        QCOMPARE(pair.privateKeyPath, folder + QStringLiteral("/id_ed25519"));
        QCOMPARE(modeOf(folder), mode_t(0700));
        QCOMPARE(modeOf(pair.privateKeyPath), mode_t(0600));
        QVERIFY(pair.publicKey.startsWith(QStringLiteral("ssh-ed25519 ")));
        QVERIFY(pair.publicKey.endsWith(QStringLiteral(" halvane-0A1B2C3D")));
        QVERIFY(!pair.publicKey.contains(u'\n'));
        QCOMPARE(withoutComment(publicKeyDerivedFrom(pair.privateKeyPath)), withoutComment(pair.publicKey));
        QCOMPARE(capture.messages(QStringLiteral("GuestKeyStore")),
                 QStringList{QStringLiteral("Generated guest SSH key for 0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D")});

        // The second call reads the pair back and starts no ssh-keygen.
        const ino_t inode = inodeOf(pair.privateKeyPath);
        // A program path that does not exist proves the pair is read back: any attempt to generate
        // would throw, as generationFailures shows.
        QCOMPARE(test::runTask(GuestKeyStore::keyPair(id, QStringLiteral("/nonexistent/ssh-keygen"))), pair);
        QCOMPARE(inodeOf(pair.privateKeyPath), inode);
        QCOMPARE(capture.messages(QStringLiteral("GuestKeyStore")).size(), 1);
    }

    void damagedPairIsReplaced()
    {
        // Each entry damages a freshly made pair in one way that keyPair must treat as unusable.
        static const struct {
            const char *name;
            void (*damage)(const QString &folder);
        } cases[] = {
            {"public key missing", [](const QString &folder) { QFile::remove(folder + QStringLiteral("/id_ed25519.pub")); }},
            {"public key blank", [](const QString &folder) { files::writeInPlace(folder + QStringLiteral("/id_ed25519.pub"), " \n"); }},
            {"private key missing", [](const QString &folder) { QFile::remove(folder + QStringLiteral("/id_ed25519")); }},
        };
        for (const auto &c : cases) {
            // Each case gets a new random uuid, so the cases never share a folder.
            const QUuid id = QUuid::createUuid();
            const GuestKeyStore::KeyPair first = test::runTask(GuestKeyStore::keyPair(id));
            c.damage(GuestKeyStore::directory(id));
            const GuestKeyStore::KeyPair second = test::runTask(GuestKeyStore::keyPair(id));
            // A different public key proves the pair was generated again rather than repaired.
            QVERIFY2(second.publicKey != first.publicKey, c.name);
            QCOMPARE(withoutComment(publicKeyDerivedFrom(second.privateKeyPath)), withoutComment(second.publicKey));
        }
    }

    void generationFailures()
    {
        const QUuid id = QUuid::createUuid();
        // The helper prints this text on stderr. The expected description shows it trimmed and
        // wrapped in two prefixes.
        qputenv("HALVANE_FAKE_TOOL_STDERR", "  Saving key failed: disk full\n");
        try {
            test::runTask(GuestKeyStore::keyPair(id, test::helperProgram(QStringLiteral("fake_image_tool"))));
            QFAIL("a key pair was made");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.errorDescription(),
                     QStringLiteral("Failed to start VM: Could not create an SSH key for this VM: "
                                    "Saving key failed: disk full"));
        }
        qunsetenv("HALVANE_FAKE_TOOL_STDERR");
        // A program that cannot be started raises PlatformError, not a HalvaneError carrying
        // ssh-keygen's text.
        QVERIFY_THROWS_EXCEPTION(PlatformError,
                                 test::runTask(GuestKeyStore::keyPair(id, QStringLiteral("/nonexistent/ssh-keygen"))));
    }

    void discardKeys()
    {
        const QUuid id = QUuid::createUuid();
        GuestKeyStore::discardKeys(id); // no folder: nothing happens
        test::runTask(GuestKeyStore::keyPair(id));
        const QString folder = GuestKeyStore::directory(id);
        // An extra non-key file shows that discardKeys removes the whole folder, not only the key
        // files.
        files::writeInPlace(folder + QStringLiteral("/known_hosts"), "halvane-vm-x ssh-ed25519 AAAA\n");
        GuestKeyStore::discardKeys(id);
        QVERIFY(!QFileInfo::exists(folder));
    }

    void hostKeyVerification()
    {
        const QUuid id(QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
        // The first slot leaves a folder behind for this same uuid, so it is cleared first;
        // otherwise the known_hosts absence check could fail.
        GuestKeyStore::discardKeys(id);
        const SSHHostKeyVerification verification = GuestHostKeyStore::verification(id);
        const QString folder = GuestKeyStore::directory(id);
        QCOMPARE(verification.knownHostsPath, folder + QStringLiteral("/known_hosts"));
        // The alias uses the lowercase uuid, while the folder name uses the uppercase one.
        QCOMPARE(verification.hostKeyAlias, QStringLiteral("halvane-vm-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
        QCOMPARE(modeOf(folder), mode_t(0700));
        // verification creates the folder with mode 0700 but does not create the known_hosts file
        // itself.
        QVERIFY(!QFileInfo::exists(verification.knownHostsPath));
        // The options must appear in this exact order. accept-new records the first key seen and
        // refuses a changed one, and /dev/null keeps the system-wide known hosts out.
        QCOMPARE(verification.options(),
                 (QStringList{"-o", "StrictHostKeyChecking=accept-new",
                              "-o", "UserKnownHostsFile=" + verification.knownHostsPath,
                              "-o", "GlobalKnownHostsFile=/dev/null",
                              "-o", "HostKeyAlias=halvane-vm-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                              "-o", "CheckHostIP=no",
                              "-o", "UpdateHostKeys=no"}));
    }

    void resetForgetsTheHostKeyOnce()
    {
        const QUuid id = QUuid::createUuid();
        LogCapture capture;
        // Without a known_hosts file, reset returns false and logs nothing.
        QVERIFY(!GuestHostKeyStore::reset(id)); // never connected
        QVERIFY(capture.messages(QStringLiteral("GuestHostKeyStore")).isEmpty());

        files::writeInPlace(GuestHostKeyStore::verification(id).knownHostsPath, "halvane-vm-x ssh-ed25519 AAAA\n");
        // The first reset deletes the file and returns true; the second finds nothing and returns
        // false, so only one log line appears.
        QVERIFY(GuestHostKeyStore::reset(id));
        QVERIFY(!GuestHostKeyStore::reset(id));
        QCOMPARE(capture.messages(QStringLiteral("GuestHostKeyStore")),
                 QStringList{QStringLiteral("Forgot SSH host key of ") + id.toString(QUuid::WithoutBraces).toUpper()});
    }

    void hostKeyChangedTexts()
    {
        const GuestHostKeyChangedError error(QStringLiteral("Dev Box"), QStringLiteral("/keys/known_hosts"));
        QCOMPARE(error.description(),
                 QStringLiteral("The SSH host key of \"Dev Box\" is not the one Halvane saw the first "
                                "time it connected, so Halvane did not connect."));
        QVERIFY(error.recoverySuggestion().endsWith(
            QStringLiteral("(MCP tool reset_ssh_host_key, or delete /keys/known_hosts) and try again.")));
        // Equality compares the path as well as the name: the same name with another path is
        // unequal.
        QVERIFY(error == GuestHostKeyChangedError(QStringLiteral("Dev Box"), QStringLiteral("/keys/known_hosts")));
        QVERIFY(!(error == GuestHostKeyChangedError(QStringLiteral("Dev Box"), QStringLiteral("/other"))));
    }
};

// The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
HALVANE_TEST_MAIN(GuestKeyStoreTest)
#include "tst_guestkeystore.moc"
