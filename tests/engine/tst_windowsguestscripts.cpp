/*
 * Checks the Windows batch scripts generated for a guest and the validation of share folder names.
 * One script installs an SSH public key and starts sshd, and the other maps the host's shared
 * folders to a drive letter. Each generated script is compared character for character with
 * hand-written text that is converted to CRLF, then scanned so that only printable ASCII and CRLF
 * pairs remain. Key, token and port inputs that fail validation must throw HalvaneError rather
 * than yield a script. Table-driven rows take WindowsShareName::validate through its length,
 * character, trailing and reserved-name rules.
 */
#include "engine/qemu/WindowsSSHGuestScript.h"
#include "engine/qemu/WindowsShareName.h"
#include "engine/qemu/WindowsSharesGuestScript.h"
#include "models/HalvaneError.h"
#include "support/TestSupport.h"

using namespace halvane;
using ShareError = WindowsShareName::ValidationError;

// Registering Validation as a metatype is what lets it serve as a QTest data column, with QFETCH
// and QCOMPARE reading it back in shareNames.
Q_DECLARE_METATYPE(WindowsShareName::Validation)

namespace {

// Kept apart from publicKey so that key rows can build the bare "type body" line that
// configureScript is expected to write, with the comment left out.
const QString keyBody = QStringLiteral(
    "AAAAC3NzaC1lZDI1NTE5AAAAIBuNtETc0YbHjzv2J2xURmJiunJxejvA3bjDzTSgX/z7");
// The expected SSH script echoes only "ssh-ed25519 " plus keyBody, so this trailing " halvane@vm"
// comment has to be stripped before the key reaches the script.
const QString publicKey = QStringLiteral("ssh-ed25519 ") + keyBody + QStringLiteral(" halvane@vm");

// The scripts as a Windows administrator would read them, written out by hand; the test turns
// the line feeds into CRLF.
const char expectedSSHScript[] = R"batch(@echo off
title Halvane SSH Access
setlocal

rem /quiet is for a caller that runs this script unattended. Without it the
rem pause at the end would block forever behind the caller's output
rem redirection, with nothing on screen to explain why.
set HLVQUIET=
if /i "%~1"=="/quiet" set HLVQUIET=1

net session >nul 2>&1
if errorlevel 1 (
  echo This script must run as administrator.
  echo Right-click it and choose "Run as administrator".
  if not defined HLVQUIET pause
  exit /b 1
)

sc query sshd >nul 2>&1
if errorlevel 1 (
  echo OpenSSH Server is not installed yet.
  echo Add OpenSSH Server in Settings, System, Optional features, then run this
  echo script again.
  if not defined HLVQUIET pause
  exit /b 1
)

if not exist "%ProgramData%\ssh" mkdir "%ProgramData%\ssh"
echo ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBuNtETc0YbHjzv2J2xURmJiunJxejvA3bjDzTSgX/z7> "%ProgramData%\ssh\administrators_authorized_keys"

rem Grant by SID, not by name: group names are localized, and on a German
rem or French Windows "Administrators" does not resolve, which would leave
rem the file readable by SYSTEM alone.
icacls "%ProgramData%\ssh\administrators_authorized_keys" /reset >nul
icacls "%ProgramData%\ssh\administrators_authorized_keys" /inheritance:r /grant:r "*S-1-5-32-544:F" "*S-1-5-18:F" >nul

sc config sshd start= auto >nul
net start sshd >nul 2>&1

echo.
echo Checking the result:
sc query sshd | find "RUNNING" >nul && (echo   sshd: RUNNING) || (echo   sshd: NOT RUNNING - see the Event Viewer)
icacls "%ProgramData%\ssh\administrators_authorized_keys" | find /i "Users:" >nul && (echo   key file: TOO PERMISSIVE - sshd will ignore it) || (echo   key file: ok)
echo.
echo Halvane can now run commands inside this VM.
if not defined HLVQUIET pause)batch";

// Built from port 47003 and the token below, which show up in the http URL, in the UNC fallback
// and in the manual instructions. Unlike the SSH text, this raw string ends with a line feed, so
// crlf gives the "exit /b 1\r\n" ending that sharesScriptIsExact checks.
const char expectedSharesScript[] = R"batch(@echo off
title Halvane Shared Folders

rem The WebClient service backs Windows' built-in WebDAV client. Set to start
rem automatically, it may still be starting at logon, so wait for it rather
rem than failing on the first try.
set READY=
for /l %%i in (1,1,15) do (
    if not defined READY (
        sc query WebClient | find "RUNNING" >nul 2>&1
        if not errorlevel 1 (set READY=1) else (timeout /t 2 /nobreak >nul)
    )
)
if not defined READY goto nowebclient

rem Drop any earlier mapping to this host first. Re-running the script after the
rem host port changed would otherwise leave a dead drive letter behind.
for %%L in (Z Y X W V U T S) do (
    net use %%L: 2>nul | findstr /i "10.0.2.2" >nul && net use %%L: /delete /y >nul 2>&1
)

for %%L in (Z Y X W V U T S) do (
    if not exist %%L:\ (
        net use %%L: http://10.0.2.2:47003/0123456789abcdef0123456789abcdef/ /persistent:no >nul 2>&1
        if not errorlevel 1 (
            echo Halvane shared folders are available as %%L:
            exit /b 0
        )
        net use %%L: \\10.0.2.2@47003\0123456789abcdef0123456789abcdef /persistent:no >nul 2>&1
        if not errorlevel 1 (
            echo Halvane shared folders are available as %%L:
            exit /b 0
        )
    )
)

echo Could not map the Halvane shared folders automatically.
echo In File Explorer choose "Map network drive" and enter:
echo     http://10.0.2.2:47003/0123456789abcdef0123456789abcdef/
pause
exit /b 1

:nowebclient
echo The WebClient service is not running.
echo Start it from a command prompt run as administrator, then run this
echo script again:
echo     sc config WebClient start= auto
echo     net start WebClient
pause
exit /b 1
)batch";

// Thirty-two lowercase hex characters, which pass the token check and show up unchanged in both
// the URL path and the UNC share name.
const QString windowsGuestScriptsToken = QStringLiteral("0123456789abcdef0123456789abcdef");

// Only line feeds are rewritten, so the input must not contain CR already; for example "a\nb"
// becomes "a\r\nb", while "a\r\nb" would turn into "a\r\r\nb".
QString crlf(const char *text)
{
    return QString::fromLatin1(text).replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
}

// Every line feed has its carriage return, every character is printable ASCII or CR/LF.
void verifyBatchText(const QString &script)
{
    // Each failure message is the index of the bad character. A LF without a CR before it, a CR
    // without a LF after it, a tab or any non-ASCII character all fail here.
    for (qsizetype i = 0; i < script.size(); ++i) {
        const char16_t c = script.at(i).unicode();
        if (c == u'\n')
            QVERIFY2(i > 0 && script.at(i - 1) == u'\r', qPrintable(QString::number(i)));
        else if (c == u'\r')
            QVERIFY2(i + 1 < script.size() && script.at(i + 1) == u'\n', qPrintable(QString::number(i)));
        else
            QVERIFY2(c >= 0x20 && c < 0x7f, qPrintable(QString::number(i)));
    }
}

} // namespace

class TestWindowsGuestScripts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sshScriptIsExact()
    {
        const QString script = WindowsSSHGuestScript::configureScript(publicKey);
        QCOMPARE(script, crlf(expectedSSHScript));
        verifyBatchText(script);
        // Pins that the last line, the pause, has no CRLF after it.
        QVERIFY(script.endsWith(QStringLiteral("\r\nif not defined HLVQUIET pause")));
        // fileName is a char array, so it is widened with fromLatin1 before being compared with
        // the name the script is saved under.
        QCOMPARE(QString::fromLatin1(WindowsSSHGuestScript::fileName),
                 QStringLiteral("Configure-Halvane-SSH.cmd"));
    }

    void sshScriptIgnoresSurroundingWhitespace()
    {
        // Whitespace around the key, including CR, LF and tab, is trimmed before parsing, so all
        // three inputs give the same script.
        const QString plain = WindowsSSHGuestScript::configureScript(publicKey);
        QCOMPARE(WindowsSSHGuestScript::configureScript(publicKey + QStringLiteral("\n")), plain);
        QCOMPARE(WindowsSSHGuestScript::configureScript(QStringLiteral(" \r\n") + publicKey
                                                        + QStringLiteral("\r\n\t")),
                 plain);
    }

    // Accepted forms all normalise to "ssh-ed25519 <body>". Comments are dropped even when they
    // hold &, | or other batch signs, and tabs separate fields as spaces do. An empty expected
    // value marks a key that must be refused: a body with & or %, an embedded line break, a
    // non-ed25519 type, leading options, a missing body, bad base64 padding or empty input.
    void sshKeyForms_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        const QString bare = QStringLiteral("ssh-ed25519 ") + keyBody;
        // A local table keeps each row on one line. The row name is a plain C string because
        // QTest::newRow takes const char*.
        const struct
        {
            const char *row;
            QString key;
            QString expected;
        } cases[] = {
            {"with comment", publicKey, bare},
            {"without comment", bare, bare},
            {"comment with batch signs", bare + QStringLiteral(" me&calc.exe|x"), bare},
            {"tab separators", QStringLiteral("ssh-ed25519\t") + keyBody + QStringLiteral("\tc"), bare},
            {"ampersand in body", QStringLiteral("ssh-ed25519 AAAA&calc"), QString()},
            {"percent in body", QStringLiteral("ssh-ed25519 AAAA%PATH%"), QString()},
            {"second line smuggled", bare + QStringLiteral("\r\ncalc.exe"), QString()},
            {"rsa key", QStringLiteral("ssh-rsa ") + keyBody, QString()},
            {"options before type", QStringLiteral("command=\"x\" ") + bare, QString()},
            {"type only", QStringLiteral("ssh-ed25519"), QString()},
            {"bad base64 padding", QStringLiteral("ssh-ed25519 AAAAB"), QString()},
            {"empty", QString(), QString()},
        };
        for (const auto &c : cases)
            QTest::newRow(c.row) << c.key << c.expected;
    }

    void sshKeyForms()
    {
        QFETCH(QString, key);
        QFETCH(QString, expected);
        // For refused input authorizedKey returns an empty string rather than throwing, and only
        // configureScript throws.
        QCOMPARE(WindowsSSHGuestScript::authorizedKey(key), expected);
        if (expected.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(HalvaneError, WindowsSSHGuestScript::configureScript(key));
        } else {
            const QString script = WindowsSSHGuestScript::configureScript(key);
            // The key must be followed directly by "> ", with no space before the redirection, so
            // echo writes exactly the key line into administrators_authorized_keys.
            QVERIFY(script.contains(QStringLiteral("\r\necho ") + expected
                                    + QStringLiteral("> \"%ProgramData%")));
        }
    }

    void sharesScriptIsExact()
    {
        // Port 47003 and the token fill both the WebDAV URL and the UNC fallback in the expected
        // text.
        const QString script = WindowsSharesGuestScript::connectScript(47003, windowsGuestScriptsToken);
        QCOMPARE(script, crlf(expectedSharesScript));
        verifyBatchText(script);
        QVERIFY(script.endsWith(QStringLiteral("exit /b 1\r\n")));
        QCOMPARE(QString::fromLatin1(WindowsSharesGuestScript::fileName),
                 QStringLiteral("Connect-Halvane-Shares.cmd"));
    }

    void guestAddresses()
    {
        // Parsing the result through QUrl shows it is a well-formed URL whose pieces match, and
        // not only a string that looks right.
        const QUrl url(WindowsSharesGuestScript::guestURL(47003, windowsGuestScriptsToken));
        QCOMPARE(url.scheme(), QStringLiteral("http"));
        QCOMPARE(url.host(), QStringLiteral("10.0.2.2"));
        QCOMPARE(url.port(), 47003);
        QCOMPARE(url.path(), QStringLiteral("/0123456789abcdef0123456789abcdef/"));
        // The UNC form puts the port after "@" on the host and has no trailing backslash, while
        // the URL path is wrapped in slashes.
        QCOMPARE(WindowsSharesGuestScript::uncPath(47003, windowsGuestScriptsToken),
                 QStringLiteral("\\\\10.0.2.2@47003\\0123456789abcdef0123456789abcdef"));
        // This order is the one both for loops in the shares script walk, from Z down to S.
        QCOMPARE(WindowsSharesGuestScript::driveLetters(),
                 (QStringList{"Z", "Y", "X", "W", "V", "U", "T", "S"}));
    }

    void sharesScriptRefusesUnsafeInput_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("token");
        // Every row must throw: tokens with batch signs, whitespace or line breaks, an empty
        // token, "..", and ports 0 and 65536, just outside 1 to 65535.
        QTest::newRow("token with ampersand") << 47000 << QStringLiteral("abc&calc");
        QTest::newRow("token with percent") << 47000 << QStringLiteral("%PATH%");
        QTest::newRow("token with space") << 47000 << QStringLiteral("a b");
        QTest::newRow("token with line break") << 47000 << QStringLiteral("a\r\nb");
        QTest::newRow("empty token") << 47000 << QString();
        QTest::newRow("dot-dot token") << 47000 << QStringLiteral("..");
        QTest::newRow("port 0") << 0 << windowsGuestScriptsToken;
        QTest::newRow("port 65536") << 65536 << windowsGuestScriptsToken;
    }

    void sharesScriptRefusesUnsafeInput()
    {
        QFETCH(int, port);
        QFETCH(QString, token);
        QVERIFY_THROWS_EXCEPTION(HalvaneError, WindowsSharesGuestScript::connectScript(port, token));
    }

    void shareNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<WindowsShareName::Validation>("expected");
        // ok builds a successful Validation holding the trimmed name, and no builds a failed one
        // holding the error, so both outcomes share one column type.
        const auto ok = [](const QString &n) { return WindowsShareName::Validation(n); };
        const auto no = [](ShareError e) { return WindowsShareName::Validation(e); };
        const struct
        {
            const char *row;
            QString name;
            WindowsShareName::Validation expected;
        } cases[] = {
            {"plain", QStringLiteral("Projects"), ok(QStringLiteral("Projects"))},
            {"empty", QString(), no(ShareError::Empty)},
            {"spaces only", QStringLiteral("   "), no(ShareError::Empty)},
            {"spaces and tabs only", QStringLiteral(" \t\t "), no(ShareError::Empty)},
            {"255 characters", QString(255, u'a'), ok(QString(255, u'a'))},
            {"256 characters", QString(256, u'a'), no(ShareError::TooLong)},
            {"255 after trimming", QStringLiteral("  ") + QString(255, u'a') + QStringLiteral("\t"),
             ok(QString(255, u'a'))},
            {"255 emoji", QString(QStringLiteral(u"😀")).repeated(255),
             ok(QString(QStringLiteral(u"😀")).repeated(255))},
            {"256 emoji", QString(QStringLiteral(u"😀")).repeated(256), no(ShareError::TooLong)},
            {"colon", QStringLiteral("a:b"), no(ShareError::InvalidCharacter)},
            {"backslash", QStringLiteral("a\\b"), no(ShareError::InvalidCharacter)},
            {"slash", QStringLiteral("a/b"), no(ShareError::InvalidCharacter)},
            {"asterisk", QStringLiteral("a*"), no(ShareError::InvalidCharacter)},
            {"question mark", QStringLiteral("a?"), no(ShareError::InvalidCharacter)},
            {"double quote", QStringLiteral("a\"b"), no(ShareError::InvalidCharacter)},
            {"less-than", QStringLiteral("a<b"), no(ShareError::InvalidCharacter)},
            {"greater-than", QStringLiteral("a>b"), no(ShareError::InvalidCharacter)},
            {"vertical bar", QStringLiteral("a|b"), no(ShareError::InvalidCharacter)},
            {"tab inside", QStringLiteral("a\tb"), no(ShareError::InvalidCharacter)},
            {"line feed inside", QStringLiteral("a\nb"), no(ShareError::InvalidCharacter)},
            {"delete character", QStringLiteral("a\x7f"), no(ShareError::InvalidCharacter)},
            {"unit separator", QStringLiteral("a\x1f"), no(ShareError::InvalidCharacter)},
            {"trailing period", QStringLiteral("Docs."), no(ShareError::TrailingDotOrSpace)},
            {"trailing space trimmed", QStringLiteral("Docs "), ok(QStringLiteral("Docs"))},
            {"colon before trailing period", QStringLiteral("a:."), no(ShareError::InvalidCharacter)},
            {"CON", QStringLiteral("CON"), no(ShareError::ReservedName)},
            {"con.txt", QStringLiteral("con.txt"), no(ShareError::ReservedName)},
            {"Lpt3.backup", QStringLiteral("Lpt3.backup"), no(ShareError::ReservedName)},
            {"leading period before nul", QStringLiteral(".nul"), no(ShareError::ReservedName)},
            {"COM9", QStringLiteral("COM9"), no(ShareError::ReservedName)},
            {"reserved with trailing period", QStringLiteral("aux."), no(ShareError::TrailingDotOrSpace)},
            {"console", QStringLiteral("console"), ok(QStringLiteral("console"))},
            {"com10", QStringLiteral("com10"), ok(QStringLiteral("com10"))},
            {"com0", QStringLiteral("com0"), ok(QStringLiteral("com0"))},
            {"prn inside", QStringLiteral("my.prn"), ok(QStringLiteral("my.prn"))},
            {"unicode", QStringLiteral(u"Über Fotos"), ok(QStringLiteral(u"Über Fotos"))},
        };
        for (const auto &c : cases)
            QTest::newRow(c.row) << c.name << c.expected;
    }

    void shareNames()
    {
        QFETCH(QString, name);
        QFETCH(WindowsShareName::Validation, expected);
        // Compares the whole Validation, so an accepted name must also come back in its trimmed
        // form, for example "Docs " returning "Docs".
        QCOMPARE(WindowsShareName::validate(name), expected);
    }

    void shareNameConstants()
    {
        // Comparing as string views checks the exact nine characters and their order, with no
        // terminator counted.
        QCOMPARE(QStringView(WindowsShareName::forbiddenCharacters), QStringView(u"\\/:*?\"<>|"));
        // 22 is con, prn, aux and nul plus com1 to com9 and lpt1 to lpt9 (4 + 9 + 9), all
        // lowercase; com0 is left out, which matches the "com0" row passing.
        QCOMPARE(WindowsShareName::reservedNames().size(), 22);
        for (const char *name : {"con", "prn", "aux", "nul", "com1", "com9", "lpt1", "lpt9"})
            QVERIFY2(WindowsShareName::reservedNames().contains(QLatin1String(name)), name);
        QVERIFY(!WindowsShareName::reservedNames().contains(QStringLiteral("com0")));
    }

    // These strings are what the user sees for each error, so the exact wording is pinned.
    void shareErrorDescriptions()
    {
        QCOMPARE(WindowsShareName::description(ShareError::Empty),
                 QStringLiteral("Enter a folder name for this share."));
        QCOMPARE(WindowsShareName::description(ShareError::TooLong),
                 QStringLiteral("Folder names must be 255 characters or fewer."));
        QCOMPARE(WindowsShareName::description(ShareError::InvalidCharacter),
                 QStringLiteral("Folder names cannot contain \\ / : * ? \" < > |"));
        QCOMPARE(WindowsShareName::description(ShareError::ReservedName),
                 QStringLiteral("That name is reserved by Windows. Pick another one."));
        QCOMPARE(WindowsShareName::description(ShareError::TrailingDotOrSpace),
                 QStringLiteral("Folder names cannot end with a period or a space."));
    }
};

HALVANE_TEST_MAIN(TestWindowsGuestScripts)
#include "tst_windowsguestscripts.moc"
