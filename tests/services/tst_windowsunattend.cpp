/*
 * Tests for the generated Windows Setup answer file and first-logon script. Generated output is
 * compared byte for byte with golden files in the test data directory. It is also read back by
 * parse, which flattens the XML into leaf texts keyed by element path plus a list of container
 * paths, so a test can check single settings. The row-driven slots then check the account,
 * edition, language, computer name, the disc-finding commands and the driver steps, and separate
 * slots check the script's line endings and order and the XML escaping.
 */
#include "services/provisioning/WindowsUnattend.h"
#include "support/OptionalTextMetaType.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QXmlStreamReader>

#include <algorithm>
#include <functional>

using namespace halvane;


namespace {

// Reads a golden file from the windows-setup data directory. A missing or unreadable file gives an
// empty array, which goldenFiles reports as a failure naming the file.
QByteArray golden(const QString &name)
{
    QFile file(QStringLiteral(HALVANE_TEST_DATA_DIR "/windows-setup/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The answer file as Windows Setup reads it: every leaf element's text by its path, where
// settings and components are named by their pass and name ("settings[oobeSystem]").
struct ParsedAnswerFile
{
    // The reader's error text; it stays empty when the whole document parsed.
    QString error;
    // These are taken from the root element only: its own namespace URI and the URI declared there
    // for the wcm prefix.
    QString rootNamespace;
    QString wcmNamespace;
    // Leaf path to text. It is a multimap because repeated elements, such as several commands,
    // share one path, so one key can hold several texts.
    QMultiMap<QString, QString> leaves;
    // Compared as whole paths by hasContainer, so a childless element never appears here even if
    // it is written out.
    QStringList containers; // paths of the elements with children, in document order

    QStringList values(const QString &path) const { return leaves.values(path); }
    bool hasContainer(const QString &path) const { return containers.contains(path); }
};

// Walks the XML with a stack of element names and a parallel stack of has-children flags. A start
// tag marks its parent as a container and pushes its name, suffixed with the pass attribute or,
// for component, its name attribute. Character data builds up in text, and an end tag files the
// slash-joined path either as a container or, if it had no children, as a leaf with that text.
ParsedAnswerFile parse(const QString &xml)
{
    ParsedAnswerFile parsed;
    QXmlStreamReader reader(xml);
    QStringList path;
    QList<bool> hasChildren;
    QString text;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            // An empty path means this is the root element, so namespace declarations on inner
            // elements are ignored.
            if (path.isEmpty()) {
                parsed.rootNamespace = reader.namespaceUri().toString();
                for (const QXmlStreamNamespaceDeclaration &declaration : reader.namespaceDeclarations()) {
                    if (declaration.prefix() == u"wcm")
                        parsed.wcmNamespace = declaration.namespaceUri().toString();
                }
            }
            // The parent learns it has children here, before this element is pushed; the flag is
            // read when the parent's end tag arrives.
            if (!hasChildren.isEmpty())
                hasChildren.last() = true;
            QString name = reader.name().toString();
            const QXmlStreamAttributes attributes = reader.attributes();
            if (attributes.hasAttribute(QStringLiteral("pass")))
                name += u'[' + attributes.value(QStringLiteral("pass")).toString() + u']';
            else if (name == u"component")
                name += u'[' + attributes.value(QStringLiteral("name")).toString() + u']';
            path.append(name);
            hasChildren.append(false);
            // Clearing on both start and end tags means a leaf's text holds only what follows its
            // own start tag. Whitespace between children is also gathered but dropped at the next
            // tag, so an empty element written with an indented closing tag ends up as a leaf
            // whose text is that whitespace.
            text.clear();
            break;
        }
        case QXmlStreamReader::Characters:
            text += reader.text();
            break;
        case QXmlStreamReader::EndElement:
            // Example: <a><b>x</b></a> gives the leaf a/b = "x" and the container a. An empty <c/>
            // becomes a leaf with empty text, not a container.
            if (hasChildren.last())
                parsed.containers.append(path.join(u'/'));
            else
                parsed.leaves.insert(path.join(u'/'), text);
            path.removeLast();
            hasChildren.removeLast();
            text.clear();
            break;
        default:
            break;
        }
    }
    // atEnd also turns true on an error, so the loop stops at the first malformed spot and the
    // reason is kept here for the caller to assert on.
    if (reader.hasError())
        parsed.error = reader.errorString();
    return parsed;
}

// Path prefixes end in a slash so that leaf paths can be appended directly; the bracketed parts
// match the names built by parse.
const QString pe = QStringLiteral("unattend/settings[windowsPE]/");
const QString specialize = QStringLiteral("unattend/settings[specialize]/");
const QString oobe = QStringLiteral("unattend/settings[oobeSystem]/");
const QString oobeShell = oobe + QStringLiteral("component[Microsoft-Windows-Shell-Setup]/");

void compareText(const QByteArray &actual, const QByteArray &expected)
{
    // Line by line first, for a readable failure; then every byte, line ends included.
    const QList<QByteArray> actualLines = actual.split('\n');
    const QList<QByteArray> expectedLines = expected.split('\n');
    // Only the shared lines are compared one by one. The final comparison then catches a different
    // line count, extra bytes or changed line ends.
    for (qsizetype i = 0; i < std::min(actualLines.size(), expectedLines.size()); ++i)
        QCOMPARE(actualLines.at(i), expectedLines.at(i));
    QCOMPARE(actual, expected);
}

// Builds a request field by field; a language or computer name passed as nullopt leaves that field
// empty.
WindowsSetupRequest request(const QString &username, std::optional<qint64> editionIndex,
                            const std::optional<QString> &language,
                            const std::optional<QString> &computerName, bool logsInAutomatically)
{
    WindowsSetupRequest result;
    result.username = username;
    result.editionIndex = editionIndex;
    // Assigned only when set: copying an empty optional<QString> trips a false
    // maybe-uninitialized warning of GCC 12 in sanitizer builds.
    if (language)
        result.language = *language;
    if (computerName)
        result.computerName = *computerName;
    result.logsInAutomatically = logsInAutomatically;
    return result;
}

} // namespace

class WindowsUnattendTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row pairs a golden file with generated bytes: the answer file encoded as UTF-8 and the
    // scripts as Latin-1, which firstLogonScript checks are pure ASCII. The full row feeds markup
    // characters, non-ASCII text and a padded username so that escaping and trimming show up in
    // the file.
    void goldenFiles_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("generated");
        QTest::newRow("answer file, every field")
            << QStringLiteral("Autounattend-full.xml")
            << WindowsUnattend::autounattendXML(
                   request(QStringLiteral("  Jane_Doe\t"), 6, QStringLiteral("de-DE"),
                           QStringLiteral("Build & Test_Box.01"), false),
                   QStringLiteral(u"P&ss <wörd> \"q\" 'a'"))
                   .toUtf8();
        QTest::newRow("answer file, no optional field")
            << QStringLiteral("Autounattend-minimal.xml")
            << WindowsUnattend::autounattendXML(
                   request(QStringLiteral("alice"), std::nullopt, std::nullopt, std::nullopt, true),
                   QStringLiteral("secret"))
                   .toUtf8();
        QTest::newRow("script ending automatic logon")
            << QStringLiteral("FirstLogon-ends-autologon.cmd")
            << WindowsUnattend::firstLogonScript(false).toLatin1();
        QTest::newRow("script keeping automatic logon")
            << QStringLiteral("FirstLogon-keeps-autologon.cmd")
            << WindowsUnattend::firstLogonScript(true).toLatin1();
    }

    // An empty golden means the file could not be read. It is checked first so the failure names
    // the file instead of showing a diff against nothing.
    void goldenFiles()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, generated);
        const QByteArray expected = golden(fileName);
        QVERIFY2(!expected.isEmpty(), qPrintable(fileName));
        compareText(generated, expected);
    }

    // The language and computerName columns hold what the file should carry, or none where the
    // generator must leave the item out. Rows show that a language is passed through only as a
    // lower-case primary tag with at most three more hyphen-joined subtags: EN-US, a trailing line
    // feed, a fourth subtag and an underscore are each refused.
    void answerFile_data()
    {
        QTest::addColumn<WindowsSetupRequest>("request");
        QTest::addColumn<QString>("password");
        QTest::addColumn<std::optional<QString>>("language");
        QTest::addColumn<std::optional<QString>>("computerName");

        const std::optional<QString> none;
        QTest::newRow("every field")
            << request(QStringLiteral("jane"), 2, QStringLiteral("en-US"), QStringLiteral("My VM"), true)
            << QStringLiteral("secret") << std::optional(QStringLiteral("en-US"))
            << std::optional(QStringLiteral("My-VM"));
        // The password mixes raw markup, an existing entity and a CDATA terminator, and it must
        // come back from parse exactly as given. The computer name "a&b <c>" loses & < > and turns
        // its space into a hyphen, giving "ab-c".
        QTest::newRow("markup in every value")
            << request(QStringLiteral(" <a&b>\"'x' "), 1, QStringLiteral("fr"),
                       QStringLiteral("a&b <c>"), false)
            << QStringLiteral("&<>\"'&amp;]]>") << std::optional(QStringLiteral("fr"))
            << std::optional(QStringLiteral("ab-c"));
        QTest::newRow("non-ASCII password")
            << request(QStringLiteral("jane"), std::nullopt, std::nullopt, std::nullopt, false)
            << QStringLiteral(u"pässwörd 🔑 日本") << none << none;
        QTest::newRow("password of spaces") << request(QStringLiteral("jane"), 4, none, none, true)
                                            << QStringLiteral("  ") << none << none;
        QTest::newRow("language with an upper-case primary tag")
            << request(QStringLiteral("jane"), 1, QStringLiteral("EN-US"), none, true)
            << QStringLiteral("pw") << none << none;
        QTest::newRow("language with a line feed after it")
            << request(QStringLiteral("jane"), 1, QStringLiteral("en-US\n"), none, true)
            << QStringLiteral("pw") << none << none;
        QTest::newRow("language with three subtags")
            << request(QStringLiteral("jane"), 1, QStringLiteral("zh-Hant-TW-x1"), none, true)
            << QStringLiteral("pw") << std::optional(QStringLiteral("zh-Hant-TW-x1")) << none;
        QTest::newRow("language with four subtags")
            << request(QStringLiteral("jane"), 1, QStringLiteral("zh-Hant-TW-x1-ab"), none, true)
            << QStringLiteral("pw") << none << none;
        QTest::newRow("language with an underscore")
            << request(QStringLiteral("jane"), 1, QStringLiteral("en_US"), none, true)
            << QStringLiteral("pw") << none << none;
        // A name of digits only gives no computer name, so the Shell-Setup branch below expects an
        // empty component.
        QTest::newRow("computer name of digits only")
            << request(QStringLiteral("jane"), 1, none, QStringLiteral("2024"), true)
            << QStringLiteral("pw") << none << none;
    }

    void answerFile()
    {
        QFETCH(WindowsSetupRequest, request);
        QFETCH(QString, password);
        QFETCH(std::optional<QString>, language);
        QFETCH(std::optional<QString>, computerName);

        // The answer file has LF line ends only and finishes with a newline after the closing root
        // tag.
        const QString xml = WindowsUnattend::autounattendXML(request, password);
        QVERIFY(!xml.contains(u'\r'));
        QVERIFY(xml.endsWith(QStringLiteral("</unattend>\n")));
        const ParsedAnswerFile parsed = parse(xml);
        QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
        QCOMPARE(parsed.rootNamespace, QStringLiteral("urn:schemas-microsoft-com:unattend"));
        QCOMPARE(parsed.wcmNamespace, QStringLiteral("http://schemas.microsoft.com/WMIConfig/2002/State"));

        // The account: the name trimmed of spaces and tabs, the password exactly as given.
        const QString user = request.username.trimmed();
        // Compared as one-element lists, which also requires each setting to appear exactly once.
        QCOMPARE(parsed.values(oobeShell + QStringLiteral("UserAccounts/LocalAccounts/LocalAccount/Name")),
                 QStringList{user});
        QCOMPARE(parsed.values(oobeShell + QStringLiteral("AutoLogon/Username")), QStringList{user});
        QCOMPARE(parsed.values(oobeShell + QStringLiteral("UserAccounts/LocalAccounts/LocalAccount/Password/Value")),
                 QStringList{password});
        QCOMPARE(parsed.values(oobeShell + QStringLiteral("AutoLogon/Password/Value")),
                 QStringList{password});
        // The logon count is 1 for a single automatic logon; the larger count is used when
        // automatic logon is kept.
        QCOMPARE(parsed.values(oobeShell + QStringLiteral("AutoLogon/LogonCount")),
                 QStringList{request.logsInAutomatically ? QStringLiteral("9999999") : QStringLiteral("1")});

        // The edition: both elements or neither.
        const QString setup = pe + QStringLiteral("component[Microsoft-Windows-Setup]/");
        const QStringList index = parsed.values(setup + QStringLiteral("ImageInstall/OSImage/InstallFrom/MetaData/Value"));
        if (request.editionIndex) {
            // The edition index is written in decimal, and selecting an edition comes with a
            // product-key UI setting of Never.
            QCOMPARE(index, QStringList{QString::number(*request.editionIndex)});
            QCOMPARE(parsed.values(setup + QStringLiteral("UserData/ProductKey/WillShowUI")),
                     QStringList{QStringLiteral("Never")});
        } else {
            QVERIFY(index.isEmpty());
            QVERIFY(parsed.values(setup + QStringLiteral("UserData/ProductKey/WillShowUI")).isEmpty());
        }

        // The language: both international components or neither.
        const QString winPE = pe + QStringLiteral("component[Microsoft-Windows-International-Core-WinPE]");
        const QString international = oobe + QStringLiteral("component[Microsoft-Windows-International-Core]");
        // The expectation comes from the language column, not from the request, so a refused
        // language tag must remove both components.
        QCOMPARE(parsed.hasContainer(winPE), language.has_value());
        QCOMPARE(parsed.hasContainer(international), language.has_value());
        if (language) {
            QCOMPARE(parsed.values(winPE + QStringLiteral("/SetupUILanguage/UILanguage")), QStringList{*language});
            for (const char *leaf : {"InputLocale", "SystemLocale", "UILanguage", "UserLocale"}) {
                QCOMPARE(parsed.values(winPE + u'/' + QLatin1String(leaf)), QStringList{*language});
                QCOMPARE(parsed.values(international + u'/' + QLatin1String(leaf)), QStringList{*language});
            }
            // SetupUILanguage belongs only to the WinPE component; the oobeSystem component must
            // not carry it.
            QVERIFY(parsed.values(international + QStringLiteral("/SetupUILanguage/UILanguage")).isEmpty());
        }

        // The computer name; without one the specialize Shell-Setup component stays empty.
        const QString specializeShell = specialize + QStringLiteral("component[Microsoft-Windows-Shell-Setup]");
        if (computerName) {
            QCOMPARE(parsed.values(specializeShell + QStringLiteral("/ComputerName")), QStringList{*computerName});
        } else {
            // Without a name the component element is still written but has no children, so parse
            // files it once as a leaf whose text is only whitespace.
            QVERIFY(!parsed.hasContainer(specializeShell));
            const QStringList content = parsed.values(specializeShell);
            QCOMPARE(content.size(), 1);
            QCOMPARE(content.first().trimmed(), QString());
        }
    }

    // The two commands that find the other discs: each accepts a drive only by its volume
    // label and stops at the first, and stays within what Windows Setup accepts.
    void discProbes()
    {
        const QString xml = WindowsUnattend::autounattendXML(
            request(QStringLiteral("jane"), std::nullopt, std::nullopt, std::nullopt, true),
            QStringLiteral("pw"));
        const ParsedAnswerFile parsed = parse(xml);
        const QStringList paths = parsed.values(
            specialize + QStringLiteral("component[Microsoft-Windows-Deployment]/RunSynchronous/"
                                        "RunSynchronousCommand/Path"));
        // With no disc argument a driver-load command is still written, together with one other
        // command, and it was inserted first.
        QCOMPARE(paths.size(), 2);
        const QString driverLoad = paths.at(1); // QMultiMap gives the last inserted first
        // The loop tries D to Z, and the HLVD variable set by the first match makes every later
        // letter skip, so at most one drive is loaded.
        QVERIFY2(driverLoad.startsWith(QStringLiteral("cmd /c for %d in (D E F G H I J K L M N O P Q R S "
                                                      "T U V W X Y Z) do if not defined HLVD ")),
                 qPrintable(driverLoad));
        QVERIFY(driverLoad.endsWith(QStringLiteral(" set HLVD=%d:& pnputil /add-driver %d:\\*.inf /subdirs /install")));
        QVERIFY2(driverLoad.size() <= 259, qPrintable(QString::number(driverLoad.size())));

        const QStringList commandLines = parsed.values(
            oobeShell + QStringLiteral("FirstLogonCommands/SynchronousCommand/CommandLine"));
        QCOMPARE(commandLines.size(), 1);
        const QString firstLogon = commandLines.first();
        // The first-logon command uses its own HLVF flag in the same way. It requires the script
        // on the drive and a label match in the output of vol, then calls the script from that
        // drive; the space before HLVSETUP makes the label match only where a word starts.
        QVERIFY(firstLogon.contains(QStringLiteral(") do if not defined HLVF if exist %d:\\Halvane-FirstLogon.cmd ")));
        QVERIFY(firstLogon.contains(QStringLiteral("findstr /i /c:\" HLVSETUP\"")));
        QVERIFY(firstLogon.endsWith(QStringLiteral("do set HLVF=%d:& call %d:\\Halvane-FirstLogon.cmd")));
        QVERIFY(firstLogon.size() <= 1024);
    }

    // The drivers steps follow the disc in the VM's drive: none without a disc; a virtio-win
    // disc (drivers in one folder each, no guest tools installer) is found by its NetKVM
    // folder and its own label and loaded as a whole tree.
    void driversStepFollowsTheDisc_data()
    {
        using Kind = WindowsUnattend::DriversDisc::Kind;
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("driverLoad"); // the command, "" for none

        // The prefix every expected command shares: the letter loop guarded by HLVD, followed by a
        // test for the disc's NetKVM folder.
        const QString letters = QStringLiteral("cmd /c for %d in (D E F G H I J K L M N O P Q R S T U V W X Y Z) do if "
                                               "not defined HLVD if exist ");
        QTest::newRow("no disc") << int(Kind::none) << QString() << QString();
        // The label is searched case-insensitively in the output of vol. A driversOnly disc is
        // loaded through pnputil over the whole drive tree, whatever its label suggests.
        QTest::newRow("a disc labelled like an installer disc is loaded as drivers only")
            << int(Kind::driversOnly) << QStringLiteral("HALVANE-DRIVERS")
            << letters + QStringLiteral("%d:\\NetKVM\\ for /f %v in ('vol %d: 2^>nul ^| findstr /i /c:\" "
                                        "HALVANE-DRIVERS\"') do set HLVD=%d:& pnputil /add-driver %d:\\*.inf "
                                        "/subdirs /install");
        QTest::newRow("a virtio-win disc")
            << int(Kind::driversOnly) << QStringLiteral("virtio-win-0.1.262")
            << letters + QStringLiteral("%d:\\NetKVM\\ for /f %v in ('vol %d: 2^>nul ^| findstr /i /c:\" "
                                        "virtio-win-0.1.262\"') do set HLVD=%d:& pnputil /add-driver %d:\\*.inf "
                                        "/subdirs /install");
        // A label with quotes and an ampersand is left out of the command entirely, so only the
        // NetKVM folder test picks the drive.
        QTest::newRow("a label that could break the command is not used")
            << int(Kind::driversOnly) << QStringLiteral("my \"drivers\" & co")
            << letters + QStringLiteral("%d:\\NetKVM\\ set HLVD=%d:& pnputil /add-driver %d:\\*.inf /subdirs /install");
    }

    void driversStepFollowsTheDisc()
    {
        QFETCH(int, kind);
        QFETCH(QString, label);
        QFETCH(QString, driverLoad);
        // The kind travels through the table as an int and is converted back to the enum here.
        const WindowsUnattend::DriversDisc disc{WindowsUnattend::DriversDisc::Kind(kind), label};
        const ParsedAnswerFile parsed = parse(WindowsUnattend::autounattendXML(
            request(QStringLiteral("jane"), std::nullopt, std::nullopt, std::nullopt, true), QStringLiteral("pw"), disc));
        QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
        const QString commands =
            specialize + QStringLiteral("component[Microsoft-Windows-Deployment]/RunSynchronous/RunSynchronousCommand/");
        QStringList paths = parsed.values(commands + QStringLiteral("Path"));
        QStringList orders = parsed.values(commands + QStringLiteral("Order"));
        std::reverse(paths.begin(), paths.end()); // QMultiMap gives the last inserted first
        std::reverse(orders.begin(), orders.end());
        // The registry command that sets BypassNRO is expected in every case.
        const QString bypass = QStringLiteral("reg add HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\OOBE /v "
                                              "BypassNRO /t REG_DWORD /d 1 /f");
        // Without a disc the bypass is the only command, at order 1. With a disc the driver load
        // takes order 1 and the bypass moves to order 2.
        if (driverLoad.isEmpty()) {
            QCOMPARE(paths, QStringList{bypass});
            QCOMPARE(orders, QStringList{QStringLiteral("1")});
        } else {
            QCOMPARE(paths, (QStringList{driverLoad, bypass}));
            QCOMPARE(orders, (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
            QVERIFY2(driverLoad.size() <= 259, qPrintable(QString::number(driverLoad.size())));
        }

        // No disc carries a guest tools installer: the first logon runs none and waits for
        // no network, whatever the disc.
        const QString script = WindowsUnattend::firstLogonScript(false);
        QVERIFY(!script.contains(QStringLiteral("Install-Halvane-Drivers")));
        QVERIFY(!script.contains(QStringLiteral("ping ")));
        // The script uses CRLF line ends, so it is split on that pair to compare whole lines.
        const QStringList lines = script.split(QStringLiteral("\r\n"));
        QVERIFY(lines.contains(QStringLiteral("echo done %DATE% %TIME% > \"%HLVDATA%\\setup-complete.txt\"")));
        QVERIFY(lines.contains(QStringLiteral("reg delete \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\" "
                                              "/v DefaultPassword /f >nul 2>&1")));
    }

    void firstLogonScript_data()
    {
        QTest::addColumn<bool>("keepsAutomaticLogon");
        QTest::newRow("keeps automatic logon") << true;
        QTest::newRow("first logon only") << false;
    }

    // The script must be ASCII with CRLF only: the two count checks require that every LF and
    // every CR belongs to a CRLF pair, and the last line is terminated too.
    void firstLogonScript()
    {
        QFETCH(bool, keepsAutomaticLogon);
        const QString script = WindowsUnattend::firstLogonScript(keepsAutomaticLogon);
        for (QChar c : script)
            QVERIFY(c.unicode() < 0x80);
        QVERIFY(script.endsWith(QStringLiteral("\r\n")));
        QCOMPARE(script.count(u'\n'), script.count(QStringLiteral("\r\n")));
        QCOMPARE(script.count(u'\r'), script.count(QStringLiteral("\r\n")));

        const QStringList lines = script.split(QStringLiteral("\r\n"));
        const qsizetype start = lines.indexOf(QStringLiteral("echo start %DATE% %TIME% > \"%LOG%\""));
        // The start echo is expected as the seventh line. The three lines after it end automatic
        // logon only when it is not kept, and when it is kept the Winlogon key does not appear
        // anywhere in the script.
        QCOMPARE(start, 6);
        const bool endsAutomaticLogon = lines.at(start + 1).startsWith(QStringLiteral("rem Automatic logon"))
                                        && lines.at(start + 2).contains(QStringLiteral("/v DefaultPassword"))
                                        && lines.at(start + 3).contains(QStringLiteral("/v AutoAdminLogon"));
        QCOMPARE(endsAutomaticLogon, !keepsAutomaticLogon);
        QCOMPARE(script.contains(QStringLiteral("Winlogon")), !keepsAutomaticLogon);
        // The marker comes last but one, before the log's closing line.
        QCOMPARE(lines.indexOf(QStringLiteral("echo done %DATE% %TIME% > \"%HLVDATA%\\setup-complete.txt\"")),
                 lines.size() - 3);
    }

    // All five XML special characters become entities. Other characters, including non-ASCII,
    // astral ones and ]], pass through unchanged, and an empty string stays empty.
    void xmlEscape()
    {
        QCOMPARE(WindowsUnattend::xmlEscape(QStringLiteral("a&b<c>d\"e'f")),
                 QStringLiteral("a&amp;b&lt;c&gt;d&quot;e&apos;f"));
        // Character by character: an entity already in the text is escaped once more, and
        // what the escaping itself produced is not touched again.
        QCOMPARE(WindowsUnattend::xmlEscape(QStringLiteral("&amp;&&")),
                 QStringLiteral("&amp;amp;&amp;&amp;"));
        QCOMPARE(WindowsUnattend::xmlEscape(QStringLiteral(u"plain ü 🔑 ]]")), QStringLiteral(u"plain ü 🔑 ]]"));
        QCOMPARE(WindowsUnattend::xmlEscape(QString()), QString());
    }
};

HALVANE_TEST_MAIN(WindowsUnattendTest)
#include "tst_windowsunattend.moc"
