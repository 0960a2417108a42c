/*
 * Checks SHA512Crypt against two independent implementations: the system's crypt_r and "openssl
 * passwd -6". The data table crosses six passwords with six settings, giving 36 rows. Each row's
 * expected prefix encodes the rules hash() must keep: 5000 rounds leave the rounds field out,
 * fewer than 1000 rounds are raised to 1000, and the salt is cut to 16 characters. Further tests
 * feed openssl salts that crypt_r refuses, check that salts are cut by characters, and check that
 * randomSalt gives 16 distinct characters from the crypt alphabet.
 */
#include "core/process/ProcessRunner.h"
#include "support/TestSupport.h"
#include "utilities/SHA512Crypt.h"

#include <QStandardPaths>

#include <crypt.h>

#include <memory>

using namespace halvane;

namespace {

// The 64 characters that may appear in a hash body and in a random salt; both matchesSystemCrypt
// and randomSalts check against it.
const QString alphabet =
    QStringLiteral("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");

QString systemCrypt(const QString &password, const QString &setting)
{
    // make_unique value-initialises crypt_data, so its fields start zeroed, and the object is kept
    // off the stack. A null result from crypt_r becomes an empty string, which then fails the
    // comparison.
    auto data = std::make_unique<crypt_data>();
    const QByteArray key = password.toUtf8();
    const QByteArray settingBytes = setting.toUtf8();
    const char *result = crypt_r(key.constData(), settingBytes.constData(), data.get());
    return result ? QString::fromUtf8(result) : QString();
}

// openssl reads the password from standard input, one per line, and takes "rounds=N$"
// at the front of the salt.
QString opensslCrypt(const QString &password, const QString &saltArgument)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    // The message is returned instead of a hash, so the QCOMPARE that follows fails and shows why.
    if (openssl.isEmpty())
        return QStringLiteral("openssl not found");
    ProcessRequest request;
    request.program = openssl;
    request.arguments = {QStringLiteral("passwd"), QStringLiteral("-6"), QStringLiteral("-salt"),
                         saltArgument, QStringLiteral("-stdin")};
    request.standardInput = password.toUtf8() + '\n';
    request.timeout = std::chrono::seconds(20);
    const ProcessResult result = test::runTask(runProcess(request));
    if (!result.succeeded())
        return QStringLiteral("openssl failed: ") + QString::fromUtf8(result.standardError);
    // trimmed() drops the newline openssl prints after the hash.
    return QString::fromUtf8(result.standardOutput).trimmed();
}

QString repeated(char c, int count)
{
    // Latin-1 ASCII characters are one UTF-8 byte each, so the counts below are also password
    // lengths in bytes.
    return QString(count, QLatin1Char(c));
}

} // namespace

class SHA512CryptTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The published scheme's own example.
    void knownVector()
    {
        QCOMPARE(SHA512Crypt::hash(QStringLiteral("Hello world!"), QStringLiteral("saltstring"), 5000),
                 QStringLiteral("$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjn"
                                "QJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1"));
    }

    void matchesSystemCrypt_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("salt");
        QTest::addColumn<qint64>("rounds");
        QTest::addColumn<QString>("expectedPrefix");

        // 63, 64 and 65 bytes straddle 64 bytes, the size of a SHA-512 digest. 200 bytes is more
        // than three digests.
        static const struct
        {
            const char *name;
            QString password;
        } passwords[] = {
            {"0 bytes", QString()},
            {"63 bytes", repeated('a', 63)},
            {"64 bytes", repeated('b', 64)},
            {"65 bytes", repeated('c', 65)},
            {"200 bytes", repeated('d', 199) + QLatin1Char('!')},
            {"non-ASCII", QStringLiteral(u"pässwörd ÄÖÜ 🔑 日本語")},
        };
        static const struct
        {
            const char *name;
            QString salt;
            qint64 rounds;
            QString expectedPrefix;
        } settings[] = {
            {"rounds 5000", QStringLiteral("saltstring"), 5000, QStringLiteral("$6$saltstring$")},
            {"rounds 5001", QStringLiteral("Zx./09azAZ"), 5001,
             QStringLiteral("$6$rounds=5001$Zx./09azAZ$")},
            {"rounds 10", QStringLiteral("abcdefgh"), 10, QStringLiteral("$6$rounds=1000$abcdefgh$")},
            {"rounds 0", QStringLiteral("abcdefgh"), 0, QStringLiteral("$6$rounds=1000$abcdefgh$")},
            {"salt of 20", QStringLiteral("0123456789abcdefWXYZ"), 5000,
             QStringLiteral("$6$0123456789abcdef$")},
            {"salt of 1", QStringLiteral("q"), 5000, QStringLiteral("$6$q$")},
        };
        for (const auto &password : passwords) {
            for (const auto &setting : settings)
                QTest::addRow("%s, %s", password.name, setting.name)
                    << password.password << setting.salt << setting.rounds << setting.expectedPrefix;
        }
    }

    void matchesSystemCrypt()
    {
        QFETCH(QString, password);
        QFETCH(QString, salt);
        QFETCH(qint64, rounds);
        QFETCH(QString, expectedPrefix);

        const QString ours = SHA512Crypt::hash(password, salt, rounds);
        QVERIFY2(ours.startsWith(expectedPrefix), qPrintable(ours));
        // The body is the 64-byte digest in 6-bit characters: 512 bits / 6 rounds up to 86.
        QCOMPARE(ours.size(), expectedPrefix.size() + 86);
        // The alphabet is ASCII, so checking bytes of the std::string is the same as checking
        // characters.
        QVERIFY(ours.mid(expectedPrefix.size()).toStdString().find_first_not_of(
                    alphabet.toStdString()) == std::string::npos);

        // The setting glibc-style crypt takes is the prefix itself; it refuses rounds below
        // 1000 instead of raising them, so it gets the raised number.
        QCOMPARE(systemCrypt(password, expectedPrefix), ours);

        // openssl refuses an empty password; it raises low rounds itself, so it is given
        // the requested number.
        if (!password.isEmpty()) {
            // The bare salt is given only at 5000 rounds. For rounds 10, openssl gets
            // "rounds=10$abcdefgh" and must still produce the same hash as ours with rounds=1000.
            const QString saltArgument =
                rounds == 5000 ? salt : QStringLiteral("rounds=%1$").arg(rounds) + salt;
            QCOMPARE(opensslCrypt(password, saltArgument), ours);
        }
    }

    // Salts the system's crypt library refuses (characters outside its alphabet) still hash
    // by the scheme, as openssl does.
    void saltsLibcryptRefuses_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("salt");
        QTest::addColumn<qint64>("rounds");

        // openssl reads at most 256 bytes of a password.
        QTest::newRow("255-byte password, salt with a space, rounds 1001")
            << repeated('e', 254) + QLatin1Char('!') << QStringLiteral("a b") << qint64(1001);
        QTest::newRow("salt with space and punctuation") << QStringLiteral("pw")
                                                         << QStringLiteral("a b!-_") << qint64(5000);
        QTest::newRow("salt with a dollar sign") << QStringLiteral("pw") << QStringLiteral("a$b")
                                                 << qint64(5000);
        QTest::newRow("salt of two non-ASCII letters")
            << QStringLiteral(u"pässwörd") << QStringLiteral(u"éé") << qint64(2000);
    }

    void saltsLibcryptRefuses()
    {
        QFETCH(QString, password);
        QFETCH(QString, salt);
        QFETCH(qint64, rounds);

        const QString ours = SHA512Crypt::hash(password, salt, rounds);
        const QString saltArgument =
            rounds == 5000 ? salt : QStringLiteral("rounds=%1$").arg(rounds) + salt;
        // Only openssl is compared here; crypt_r would not accept these salts.
        QCOMPARE(opensslCrypt(password, saltArgument), ours);
    }

    void saltIsCutByCharacters()
    {
        // Sixteen characters, not sixteen bytes or UTF-16 units.
        const QString salt = QString(20, QChar(0xe9)) + QStringLiteral(u"🔑");
        // 15 'x' plus two emoji is 17 characters. Cutting by UTF-16 units would split the first
        // emoji at unit 16; cutting by characters keeps it whole. In the line above, each é is two
        // UTF-8 bytes, so 16 characters are 32 bytes.
        const QString emojiSalt = QString(15, QLatin1Char('x')) + QStringLiteral(u"🔑🔑");
        QVERIFY(SHA512Crypt::hash(QStringLiteral("pw"), salt, 5000)
                    .startsWith(QStringLiteral("$6$") + QString(16, QChar(0xe9)) + u'$'));
        QVERIFY(SHA512Crypt::hash(QStringLiteral("pw"), emojiSalt, 5000)
                    .startsWith(QStringLiteral(u"$6$xxxxxxxxxxxxxxx🔑$")));
    }

    void randomSalts()
    {
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString salt = SHA512Crypt::randomSalt();
            QCOMPARE(salt.size(), 16);
            for (QChar c : salt)
                QVERIFY2(alphabet.contains(c), qPrintable(salt));
            seen.insert(salt);
        }
        // Across 64^16 possible salts, 200 draws are expected all to differ; a repeat points to a
        // poor random source.
        QCOMPARE(seen.size(), 200);

        // What the setup store keeps: 106 characters the system verifies.
        const QString salt = SHA512Crypt::randomSalt();
        const QString stored = SHA512Crypt::hash(QStringLiteral("secret"), salt, 5000);
        // 106 = "$6$" (3) + 16 salt characters + "$" (1) + 86 hash characters.
        QCOMPARE(stored.size(), 106);
        // With the stored hash as its setting, crypt_r rehashes the password. An equal result
        // means the system would verify it, and a password that differs only in case must not
        // match.
        QCOMPARE(systemCrypt(QStringLiteral("secret"), stored), stored);
        QVERIFY(systemCrypt(QStringLiteral("Secret"), stored) != stored);
    }
};

HALVANE_TEST_MAIN(SHA512CryptTest)
#include "tst_sha512crypt.moc"
