// The file server against litmus, the WebDAV protocol test suite, over 127.0.0.1.

#include "engine/qemu/fileserver/GuestFileServer.h"
#include "support/LoopbackPeers.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace halvane;

// Runs the litmus WebDAV test suite against a GuestFileServer on a free loopback port and checks
// that every litmus test ends as expected. A temporary folder holds the one share, and litmus runs
// as a child process against a URL made of the port, the token and the share name. Its merged
// output is parsed into a map from "suite/number.name" to an outcome. Each outcome is compared
// with the expected one, which is "pass" unless the test is listed as an oddity. The number of
// results in each suite is also checked, so a suite that stops early or goes missing fails too.
class TestWebDAVLitmus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void litmusSuites()
    {
        // findExecutable searches the PATH and returns an empty string when litmus is absent, so a
        // missing tool fails the test instead of skipping it.
        const QString litmus = QStandardPaths::findExecutable(QStringLiteral("litmus"));
        QVERIFY2(!litmus.isEmpty(), "litmus is not installed (Debian package litmus)");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // canonicalPath resolves symbolic links in the temporary path, so the share root handed to
        // the server is its real location.
        const QString share = QDir(dir.path()).canonicalPath() + QStringLiteral("/Share");
        QVERIFY(QDir().mkpath(share));
        const QString token = QStringLiteral("5e1c0b1fd5d04e3f9a3c2b7e8d6f4a21");
        GuestFileServer::Configuration configuration;
        configuration.token = token;
        configuration.shares = {{QStringLiteral("Share"), share, false}};
        // Only one port candidate is offered, and start() returns the port that is actually served
        // and used in the URL.
        configuration.portCandidates = {test::freeLoopbackPort()};
        GuestFileServer server(configuration);
        const int port = server.start();

        // litmus blocks; the server serves from its own threads meanwhile.
        QProcess process;
        // Running in the temporary folder keeps any files litmus writes in its working directory
        // out of the source tree.
        process.setWorkingDirectory(dir.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        // The URL puts the token first, then the share name, with a trailing slash so that litmus
        // treats the share as a collection.
        process.start(litmus, {QStringLiteral("-k"),
                               QStringLiteral("http://127.0.0.1:%1/%2/Share/").arg(port).arg(token)});
        // This allows up to 240 seconds; a litmus run that hangs fails the verification instead of
        // blocking the test forever.
        QVERIFY(process.waitForFinished(240'000));
        // With merged channels, this single read after the process finishes holds both stdout and
        // stderr.
        const QString output = QString::fromUtf8(process.readAll());

        // "suite/number.name" → "pass", "FAIL" or "SKIPPED".
        std::map<QString, QString> outcomes;
        QString suite;
        // Matches the header line that starts each suite; every result line after it belongs to
        // that suite until the next header.
        const QRegularExpression running(QStringLiteral("^-> running `(\\w+)'"));
        // Matches "12. name....... pass", where the run of dots pads the name to a column.
        const QRegularExpression result(QStringLiteral("(\\d+)\\. (\\w+)\\.* (pass|FAIL|SKIPPED)"));
        for (const QString &line : output.split(u'\n')) {
            if (const auto match = running.match(line); match.hasMatch()) {
                suite = match.captured(1);
                continue;
            }
            // Only the last match on a line counts, so when one line carries several
            // number-name-outcome runs, the final one wins.
            QRegularExpressionMatch last;
            auto matches = result.globalMatch(line);
            while (matches.hasNext())
                last = matches.next();
            if (last.hasMatch())
                outcomes[suite + u'/' + last.captured(1) + u'.' + last.captured(2)] = last.captured(3);
        }

        // Everything passes except these, which follow from what the server is: PROPPATCH
        // stores nothing (every propget), a malformed PROPFIND body reads as allprop, and locks
        // are granted but never recorded and If headers are not evaluated (so a locked resource
        // can be changed by anyone, after which the tests that need it find it gone).
        const std::map<QString, QString> expectedOddities{
            {"props/2.propfind_invalid", "FAIL"},
            {"props/3.propfind_invalid2", "FAIL"},
            {"props/7.propget", "FAIL"},
            {"props/10.propget", "FAIL"},
            {"props/12.propget", "FAIL"},
            {"props/14.propget", "FAIL"},
            {"props/16.propget", "FAIL"},
            {"props/18.propget", "FAIL"},
            {"props/20.propget", "FAIL"},
            {"props/27.propget", "FAIL"},
            {"locks/8.refresh", "FAIL"},
            {"locks/9.notowner_modify", "FAIL"},
            {"locks/10.notowner_lock", "FAIL"},
            {"locks/12.notowner_modify", "FAIL"},
            {"locks/13.notowner_lock", "FAIL"},
            {"locks/14.copy", "FAIL"},
            {"locks/15.cond_put", "SKIPPED"},
            {"locks/16.fail_cond_put", "SKIPPED"},
            {"locks/18.cond_put_corrupt_token", "FAIL"},
            {"locks/20.fail_complex_cond_put", "FAIL"},
            {"locks/22.fail_cond_put_unlocked", "FAIL"},
            {"locks/23.lock_shared", "FAIL"},
            {"locks/24.notowner_modify", "SKIPPED"},
            {"locks/25.notowner_lock", "SKIPPED"},
            {"locks/26.owner_modify", "SKIPPED"},
            {"locks/27.double_sharedlock", "SKIPPED"},
            {"locks/28.notowner_modify", "SKIPPED"},
            {"locks/29.notowner_lock", "SKIPPED"},
            {"locks/30.unlock", "SKIPPED"},
            {"locks/34.notowner_modify", "FAIL"},
            {"locks/35.refresh", "FAIL"},
            {"locks/36.indirect_refresh", "FAIL"},
        };
        // A suite whose count differs, such as 38 results in locks instead of 41, is reported even
        // if every result it did print was as expected.
        const std::map<QString, int> testsPerSuite{
            {"basic", 16}, {"copymove", 13}, {"props", 30}, {"locks", 41}, {"http", 4}};
        std::map<QString, int> seen;
        QStringList differences;
        for (const auto &[key, outcome] : outcomes) {
            // The text before the first slash is the suite name. A result read before any header
            // line has an empty suite name.
            ++seen[key.section(u'/', 0, 0)];
            const auto expected = expectedOddities.find(key);
            // Any test not listed among the oddities must pass.
            const QString wanted = expected == expectedOddities.end() ? QStringLiteral("pass") : expected->second;
            if (outcome != wanted)
                differences.append(QStringLiteral("%1: %2, expected %3").arg(key, outcome, wanted));
        }
        for (const auto &[suiteName, count] : testsPerSuite) {
            // operator[] inserts zero for a suite that never appeared, so that suite reports 0
            // results.
            if (seen[suiteName] != count)
                differences.append(QStringLiteral("%1: %2 results, expected %3").arg(suiteName).arg(seen[suiteName]).arg(count));
        }
        // The full litmus transcript is logged only on failure, next to the short list of
        // differences.
        if (!differences.isEmpty())
            qWarning().noquote() << output;
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QStringLiteral("; "))));
    }
};

HALVANE_TEST_MAIN(TestWebDAVLitmus)
#include "tst_webdavlitmus.moc"
