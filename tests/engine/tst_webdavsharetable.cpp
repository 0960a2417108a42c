/*
 * Tests WebDAVShareTable, which maps request paths to the server root, the token root or a path
 * inside a share. The tests also check how it rejects bad segments and symbolic links that leave a
 * share, its segment check, its token comparison and how it builds hrefs. initTestCase builds a
 * share "Docs" with links of several kinds beside a folder "Outside", and a table with the token
 * "abc". The resolution cases and resolvedValues reach that table through outcome(), which turns
 * resolve's thrown ResolveError into a short string.
 */
#include "engine/qemu/fileserver/WebDAVShareTable.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>

using namespace halvane;

using ResolvedKind = WebDAVShareTable::Resolved::Kind;
using ResolveError = WebDAVShareTable::ResolveError;

class TestWebDAVShareTable : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Canonical path of the share root; the expected fileURL values are built from it.
    QString m_docs;
    QString m_outside;
    // Default-constructed until initTestCase assigns the real table.
    WebDAVShareTable m_table;

    // "ok", "notFound" or "badRequest".
    QString outcome(const QString &path, WebDAVShareTable::Resolved *resolved = nullptr) const
    {
        // resolve reports failure by throwing a ResolveError and returns a Resolved on success.
        try {
            const auto result = m_table.resolve(path);
            if (resolved)
                *resolved = result;
            return QStringLiteral("ok");
        } catch (ResolveError error) {
            // Every error other than notFound is reported as "badRequest".
            return error == ResolveError::notFound ? QStringLiteral("notFound") : QStringLiteral("badRequest");
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Canonicalising lets fileURL be compared with m_docs character for character.
        const QString root = QDir(m_dir.path()).canonicalPath();
        m_docs = root + QStringLiteral("/Docs");
        m_outside = root + QStringLiteral("/Outside");
        QVERIFY(QDir().mkpath(m_docs + QStringLiteral("/inner")));
        QVERIFY(QDir().mkpath(m_outside));
        // Points at a folder inside the share.
        QVERIFY(QFile::link(m_docs + QStringLiteral("/inner"), m_docs + QStringLiteral("/linkInside")));
        // Points at the sibling folder outside the share.
        QVERIFY(QFile::link(m_outside, m_docs + QStringLiteral("/linkOut")));
        // The target does not exist.
        QVERIFY(QFile::link(m_docs + QStringLiteral("/nothing"), m_docs + QStringLiteral("/dangling")));
        // Together with the next link, this makes two links that point at each other, so following
        // them never ends.
        QVERIFY(QFile::link(m_docs + QStringLiteral("/loopB"), m_docs + QStringLiteral("/loopA")));
        QVERIFY(QFile::link(m_docs + QStringLiteral("/loopA"), m_docs + QStringLiteral("/loopB")));
        // A link whose text leaves the share but comes back into it.
        QVERIFY(QFile::link(QStringLiteral("../Docs/inner"), m_docs + QStringLiteral("/roundTrip")));
        m_table = WebDAVShareTable(QStringLiteral("abc"), {{QStringLiteral("Docs"), m_docs, false}});
    }

    void resolution_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // The cases show that empty segments and the query are ignored, that share names match
        // regardless of case, and that a missing file or missing parent folder is fine. Escapes
        // are decoded and checked before the token is compared, which is why "/xyz/%ZZ" gives
        // badRequest rather than notFound. Links count by where they end up, and a dangling or
        // looping link is rejected.
        const struct
        {
            const char *name;
            const char *path;
            const char *expected;
        } cases[] = {
            {"server root", "/", "ok"},
            {"empty path", "", "ok"},
            {"server root with query", "/?x=1", "ok"},
            {"token root", "/abc", "ok"},
            {"token root doubled slashes", "//abc//", "ok"},
            {"wrong token", "/abd/Docs", "notFound"},
            {"longer token", "/abcd/Docs", "notFound"},
            {"no such share", "/abc/Nope", "notFound"},
            {"share by other case", "/abc/docs/a%20b.txt", "ok"},
            {"dot dot", "/abc/Docs/..", "badRequest"},
            {"encoded dot dot", "/abc/Docs/%2e%2e", "badRequest"},
            {"encoded dot", "/abc/Docs/%2E", "badRequest"},
            {"encoded slash", "/abc/Docs/a%2Fb", "badRequest"},
            {"encoded backslash", "/abc/Docs/a%5Cb", "badRequest"},
            {"bad escape", "/abc/Docs/%ZZ", "badRequest"},
            {"cut escape", "/abc/Docs/a%2", "badRequest"},
            {"escape not UTF-8", "/abc/Docs/%FF", "badRequest"},
            {"encoded control character", "/abc/Docs/a%01", "badRequest"},
            {"encoded DEL", "/abc/Docs/a%7F", "badRequest"},
            {"link inside the share", "/abc/Docs/linkInside", "ok"},
            {"below a link inside", "/abc/Docs/linkInside/new.txt", "ok"},
            {"link out", "/abc/Docs/linkOut", "badRequest"},
            {"below a link out", "/abc/Docs/linkOut/secret.txt", "badRequest"},
            {"dangling link", "/abc/Docs/dangling", "badRequest"},
            {"looping link", "/abc/Docs/loopA/x", "badRequest"},
            {"link out and back", "/abc/Docs/roundTrip/x", "ok"},
            {"missing file below a folder", "/abc/Docs/inner/missing/deeper.txt", "ok"},
            {"wrong token before a bad segment", "/xyz/%ZZ", "badRequest"},
        };
        for (const auto &c : cases)
            QTest::newRow(c.name) << QString::fromUtf8(c.path) << QString::fromUtf8(c.expected);
    }
    void resolution()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(outcome(path), expected);
    }

    void resolvedValues()
    {
        WebDAVShareTable::Resolved resolved;
        // resolved is reused, and each successful call overwrites it.
        QCOMPARE(outcome(QStringLiteral("/"), &resolved), QStringLiteral("ok"));
        QCOMPARE(resolved.kind, ResolvedKind::serverRoot);
        QCOMPARE(outcome(QStringLiteral("//abc//"), &resolved), QStringLiteral("ok"));
        QCOMPARE(resolved.kind, ResolvedKind::tokenRoot);
        // "docs" finds the share "Docs". The result carries the configured name, "%20" decodes to
        // a space, and fileURL is the share path joined with relativePath.
        QCOMPARE(outcome(QStringLiteral("/abc/docs/a%20b.txt"), &resolved), QStringLiteral("ok"));
        QCOMPARE(resolved.kind, ResolvedKind::inShare);
        QCOMPARE(resolved.share.name, QStringLiteral("Docs"));
        QCOMPARE(resolved.relativePath, QStringLiteral("a b.txt"));
        QCOMPARE(resolved.fileURL, m_docs + QStringLiteral("/a b.txt"));
        // '+' stays literal because this is path decoding, not form decoding.
        QCOMPARE(outcome(QStringLiteral("/abc/Docs/a+b"), &resolved), QStringLiteral("ok"));
        QCOMPARE(resolved.relativePath, QStringLiteral("a+b"));
        // The share itself has an empty relativePath, and its fileURL is the share root with no
        // trailing slash.
        QCOMPARE(outcome(QStringLiteral("/abc/Docs"), &resolved), QStringLiteral("ok"));
        QCOMPARE(resolved.relativePath, QString());
        QCOMPARE(resolved.fileURL, m_docs);
        // The path as named, not the link's target.
        QCOMPARE(outcome(QStringLiteral("/abc/Docs/linkInside/f"), &resolved), QStringLiteral("ok"));
        // The link name stays in fileURL even though the check followed the link.
        QCOMPARE(resolved.fileURL, m_docs + QStringLiteral("/linkInside/f"));
    }

    // Empty, ".", "..", separators and control characters are unsafe. A run of three dots and
    // non-ASCII letters are safe.
    void safeComponents_data()
    {
        QTest::addColumn<QString>("segment");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << QStringLiteral("a.txt") << true;
        QTest::newRow("non-ASCII") << QStringLiteral("Ünïcode") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("dot") << QStringLiteral(".") << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false;
        QTest::newRow("three dots") << QStringLiteral("...") << true;
        QTest::newRow("slash") << QStringLiteral("a/b") << false;
        QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
        QTest::newRow("tab") << QStringLiteral("a\tb") << false;
        QTest::newRow("DEL") << QStringLiteral("a\x7f") << false;
    }
    void safeComponents()
    {
        QFETCH(QString, segment);
        QTEST(WebDAVShareTable::isSafeComponent(segment), "safe");
    }

    void tokenComparison()
    {
        QVERIFY(WebDAVShareTable::constantTimeEquals(QStringLiteral("abc"), QStringLiteral("abc")));
        // Two empty strings are equal. A shorter string, as in the next checks, is unequal even
        // when it is a prefix.
        QVERIFY(WebDAVShareTable::constantTimeEquals(QString(), QString()));
        QVERIFY(!WebDAVShareTable::constantTimeEquals(QStringLiteral("abc"), QStringLiteral("abd")));
        QVERIFY(!WebDAVShareTable::constantTimeEquals(QStringLiteral("abc"), QStringLiteral("abcd")));
        QVERIFY(!WebDAVShareTable::constantTimeEquals(QStringLiteral("abc"), QString()));
        // A difference in the first byte costs as much as one in the last: compare the best of
        // many runs of long tokens, generously, so scheduling noise cannot fail the test.
        const QString token = QString(4096, u'a');
        const QString lateDifference = QString(4095, u'a') + u'b';
        const QString earlyDifference = u'b' + QString(4095, u'a');
        bool allUnequal = true;
        // Takes the fastest of 200 rounds of 20 calls, in steady_clock ticks; using the minimum
        // discards rounds slowed by preemption.
        const auto best = [&](const QString &other) -> qint64 {
            qint64 fastest = std::numeric_limits<qint64>::max();
            for (int round = 0; round < 200; ++round) {
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < 20; ++i)
                    allUnequal = !WebDAVShareTable::constantTimeEquals(token, other) && allUnequal;
                fastest = std::min<qint64>(fastest, (std::chrono::steady_clock::now() - start).count());
            }
            return fastest;
        };
        const qint64 early = best(earlyDifference);
        const qint64 late = best(lateDifference);
        QVERIFY(allUnequal);
        // The check passes unless the late difference takes at least three times as long as the
        // early one. For example, early 1000 against late 2900 passes, while late 3000 fails. A
        // comparison that stopped at the first differing character would make early far faster.
        QVERIFY2(early * 3 > late, qPrintable(QStringLiteral("early %1 ns, late %2 ns").arg(early).arg(late)));
    }

    void hrefs()
    {
        const QString token = QStringLiteral("abc");
        // The arguments are the token, an optional share name, a relative path and a
        // trailing-slash flag. With no share, the result is the token root.
        QCOMPARE(WebDAVShareTable::href(token, std::nullopt, {}, true), QStringLiteral("/abc/"));
        QCOMPARE(WebDAVShareTable::href(token, QStringLiteral("My Files"), {}, true),
                 QStringLiteral("/abc/My%20Files/"));
        QCOMPARE(WebDAVShareTable::href(token, QStringLiteral("My Files"), {}, false),
                 QStringLiteral("/abc/My%20Files"));
        QCOMPARE(WebDAVShareTable::href(token, QStringLiteral("My Files"), QStringLiteral("Ünïcode/a#b.txt"), false),
                 QStringLiteral("/abc/My%20Files/Ünïcode/a%23b.txt"));
        // '%', space and '?' are escaped, while '&', '=', '@', '/' and non-ASCII letters stay as
        // they are. The slash is appended only when the last argument is true.
        QCOMPARE(WebDAVShareTable::href(token, QStringLiteral("D"), QStringLiteral("100% ?&=@.txt"), false),
                 QStringLiteral("/abc/D/100%25%20%3F&=@.txt"));
        QCOMPARE(WebDAVShareTable::href(token, QStringLiteral("D"), QStringLiteral("日本/folder"), true),
                 QStringLiteral("/abc/D/日本/folder/"));
    }
};

HALVANE_TEST_MAIN(TestWebDAVShareTable)
#include "tst_webdavsharetable.moc"
