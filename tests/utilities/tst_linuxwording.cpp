#include "core/json/JsonValue.h"
#include "services/automation/MCPRequestHandler.h"
#include "services/automation/MCPToolCatalogue.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using namespace halvane;

// Every sentence the application can show or log is read on a Linux desktop: it must not state
// a macOS fact (this Mac, Finder, the Keychain, Time Machine, Apple hardware, the Command key).
// The texts are checked where they are written, as the string literals of the sources, so a new
// text is checked the day it is added; the automation server's instructions and tool texts are
// checked as built, since assistants read them.

namespace {

// A word that states a macOS fact wherever it stands in a sentence.
const QRegularExpression &forbiddenWording()
{
    static const QRegularExpression pattern(
        QStringLiteral("\\b(Macs?|macOS|Finder|Apple|Keychain|Time Machine)\\b|\\x{2318}|\\\\u2318"));
    return pattern;
}

struct AllowedWording
{
    const char *file;    // path below src/ the exception holds for; nullptr: every file
    const char *pattern; // what may stay (a regular expression over the sentence)
    const char *reason;
};

// The exceptions, each with the reason it is true on Linux too.
const AllowedWording allowedWording[] = {
    {nullptr, "\\bmacOS (guests?|VMs?|virtual machines|account|installation|restore image|IPSW|boot loader|"
              "start options|hardware|machine identifier|VM config|then asks|asks|is refused)\\b",
     "names the macOS guest system, which this computer cannot run: shown on a macOS VM's road "
     "(kept from older libraries) or when refusing to create one"},
    {nullptr, "\\bmacOS,? (and|or) Linux\\b|\\bmacOS, Linux\\b|\\bfor macOS, creating\\b|"
              "\\bCreate macOS VMs\\b|\\bInstalling macOS\\b|\\bthe latest macOS\\b|\\bguest runs macOS\\b|"
              "\\bmacOS: built in\\b",
     "names guest systems, not the host"},
    {nullptr, "\\bA Mac graphics device\\b|\\bMac (platform|graphics|keyboard|trackpad)\\b",
     "the virtual hardware of a macOS guest, named as that guest sees it"},
    {"services/provisioning/MacOSInstallPhase.cpp", ".*",
     "the macOS guest installer's phases: shown only while a macOS guest installs"},
    {"services/provisioning/MacOSInstallService.cpp", ".*",
     "the macOS guest installer: reached only for a macOS guest"},
    {"services/backup/LumeMigrationService.cpp", "\\bmacOS (VM|hardware identity)\\b",
     "describes a macOS VM found in an older library"},
    {"services/backup/LumeMigrationScan.cpp", "\\bmacOS VM\\b",
     "describes a macOS VM found in an older library"},
    {"engine/qemu/vnc/KeyMap.cpp", ".*", "Mac key codes the guest key tables start from"},
    {"core/host/HostCapabilities.cpp", "\\bneed Apple's Virtualization framework on a Mac; they cannot run on Linux\\.",
     "the reason a macOS guest cannot be created here: it names what such a guest needs"},
    {"views/vmmanagement/Step1OSView.cpp", "^Needs a Mac$",
     "the wizard's macOS card, shown disabled: the reason it cannot be chosen on this computer"},
};

struct SourceText
{
    QString file; // below src/
    int line = 0;
    QString text;
};

// 16'000: the quote of a number, not a character literal (u'x' is one).
bool isDigitSeparator(const QString &source, qsizetype quote)
{
    qsizetype start = quote;
    while (start > 0 && (source[start - 1].isLetterOrNumber() || source[start - 1] == u'\''))
        --start;
    return start < quote && source[start].isDigit();
}

// The string literals of a C++ source, adjacent literals joined into one text (the way the
// compiler joins them). Comments, character literals and raw strings are skipped.
QList<SourceText> sourceTexts(const QString &file, const QString &source)
{
    QList<SourceText> texts;
    SourceText current;
    bool joining = false;
    int line = 1;
    const qsizetype size = source.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = source[i];
        if (c == u'\n') {
            ++line;
            continue;
        }
        if (c.isSpace())
            continue;
        if (c == u'/' && i + 1 < size && source[i + 1] == u'/') {
            while (i < size && source[i] != u'\n')
                ++i;
            --i;
            continue;
        }
        if (c == u'/' && i + 1 < size && source[i + 1] == u'*') {
            i += 2;
            while (i + 1 < size && !(source[i] == u'*' && source[i + 1] == u'/')) {
                if (source[i] == u'\n')
                    ++line;
                ++i;
            }
            ++i;
            continue;
        }
        if (c == u'R' && i + 1 < size && source[i + 1] == u'"') {
            // R"delimiter( … )delimiter"
            const qsizetype open = source.indexOf(u'(', i);
            const QString close = u')' + source.mid(i + 2, open - i - 2) + u'"';
            const qsizetype end = source.indexOf(close, open);
            line += int(source.mid(i, end - i).count(u'\n'));
            i = end + close.size() - 1;
            continue;
        }
        if (c == u'\'' && !isDigitSeparator(source, i)) {
            ++i;
            while (i < size && source[i] != u'\'') {
                if (source[i] == u'\\')
                    ++i;
                ++i;
            }
            continue;
        }
        if (c == u'"') {
            if (!joining) {
                current = SourceText{file, line, QString()};
                joining = true;
            }
            ++i;
            while (i < size && source[i] != u'"') {
                if (source[i] == u'\\' && i + 1 < size) {
                    current.text += source[i];
                    ++i;
                }
                current.text += source[i];
                ++i;
            }
            continue;
        }
        // A u8/u/L prefix keeps the literal joined; anything else ends it.
        const bool prefix = (c == u'u' || c == u'L') && i + 1 < size
                            && (source[i + 1] == u'"' || (source[i + 1] == u'8' && i + 2 < size && source[i + 2] == u'"'));
        if (prefix) {
            if (source[i + 1] == u'8')
                ++i;
            continue;
        }
        if (joining) {
            texts.append(current);
            joining = false;
        }
    }
    if (joining)
        texts.append(current);
    return texts;
}

// What is left of `text` once the exceptions that hold for `file` are taken out.
QString withoutAllowedWording(const QString &file, QString text)
{
    for (const AllowedWording &allowed : allowedWording) {
        if (allowed.file && file != QLatin1String(allowed.file))
            continue;
        text.remove(QRegularExpression(QString::fromUtf8(allowed.pattern)));
    }
    return text;
}

bool isSentence(const QString &text)
{
    // Identifiers, keys and stored raw values ("macOS", "com.apple.…") are one word; what a
    // person reads has a space in it.
    return text.contains(u' ');
}

void collectJsonTexts(const QJsonValue &value, QStringList &texts)
{
    if (value.isString())
        texts << value.toString();
    else if (value.isArray())
        for (const QJsonValue &item : value.toArray())
            collectJsonTexts(item, texts);
    else if (value.isObject())
        for (const QJsonValue &item : value.toObject())
            collectJsonTexts(item, texts);
}

} // namespace

class TestLinuxWording : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The reader itself, on a fixture: what it must join and what it must not take for a text.
    void readsLiteralsLikeTheCompiler()
    {
        const QString source = QStringLiteral(
            "// a comment \"this Mac\" in it\n"
            "auto a = tr(\"Open in \"\n"
            "            \"Finder\");\n"
            "char q = '\"'; int n = 16'000; /* \"Keychain\"\n over lines */\n"
            "auto b = QStringLiteral(\"https://example.org/x\"); auto raw = R\"x(\"Apple\")x\";\n"
            "auto c = u\"one \" u8\"two\";\n");
        const QList<SourceText> texts = sourceTexts(QStringLiteral("f.cpp"), source);
        QCOMPARE(texts.size(), 3);
        QCOMPARE(texts[0].text, QStringLiteral("Open in Finder"));
        QCOMPARE(texts[0].line, 2);
        QCOMPARE(texts[1].text, QStringLiteral("https://example.org/x"));
        QCOMPARE(texts[1].line, 6);
        QCOMPARE(texts[2].text, QStringLiteral("one two"));
    }

    void forbiddenWords_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("this Mac") << "views/X.cpp" << "Listens on this Mac only." << false;
        QTest::newRow("possessive") << "views/X.cpp" << "Lets Windows use this Mac's GPU." << false;
        QTest::newRow("Finder") << "views/X.cpp" << "Show in Finder" << false;
        QTest::newRow("Command key") << "views/X.cpp" << "Press \u2318Q to quit" << false;
        QTest::newRow("escaped Command key") << "views/X.cpp" << "Press \\u2318Q to quit" << false;
        QTest::newRow("Time Machine") << "views/X.cpp" << "Excluded from Time Machine" << false;
        QTest::newRow("host version") << "views/X.cpp" << "USB passthrough needs macOS 27 or later." << false;
        QTest::newRow("guest named") << "views/X.cpp" << "macOS guests mount them automatically." << true;
        QTest::newRow("guest named, host fact beside it")
            << "views/X.cpp" << "macOS guests need Apple Silicon." << false;
        QTest::newRow("MAC address is not a Mac") << "views/X.cpp" << "keyed by its MAC address" << true;
        QTest::newRow("file-scoped exception elsewhere")
            << "views/X.cpp" << "Contacting Apple to find the latest image." << false;
        QTest::newRow("file-scoped exception in its file")
            << "services/provisioning/MacOSInstallPhase.cpp" << "Contacting Apple to find the latest image." << true;
    }

    void forbiddenWords()
    {
        QFETCH(QString, file);
        QFETCH(QString, text);
        QFETCH(bool, allowed);
        QCOMPARE(!withoutAllowedWording(file, text).contains(forbiddenWording()), allowed);
    }

    // Every sentence in the sources, tr() texts, log lines and error texts alike.
    void sourcesSpeakLinux()
    {
        const QDir src(QDir::cleanPath(QStringLiteral(HALVANE_TEST_DATA_DIR "/../../src")));
        QVERIFY(src.exists(QStringLiteral("app")));
        QStringList offending;
        int checked = 0;
        QDirIterator it(src.path(), {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString relative = src.relativeFilePath(path);
            for (const SourceText &text : sourceTexts(relative, QString::fromUtf8(file.readAll()))) {
                if (!isSentence(text.text))
                    continue;
                ++checked;
                if (withoutAllowedWording(relative, text.text).contains(forbiddenWording()))
                    offending << QStringLiteral("%1:%2: %3").arg(relative).arg(text.line).arg(text.text);
            }
        }
        QVERIFY2(checked > 1000, "the sources were not read");
        QVERIFY2(offending.isEmpty(), qPrintable(u'\n' + offending.join(u'\n')));
    }

    void automationTextsSpeakLinux()
    {
        QStringList texts{MCPRequestHandler::instructions()};
        for (const JsonArray *table : {&MCPToolCatalogue::toolDefinitions(), &MCPToolCatalogue::destructiveToolDefinitions(),
                                       &MCPToolCatalogue::agentToolDefinitions(),
                                       &MCPToolCatalogue::agentDestructiveToolDefinitions()})
            collectJsonTexts(JsonValue(*table).toQJsonValue(), texts);
        QVERIFY(texts.size() > 50);
        QStringList offending;
        for (const QString &text : std::as_const(texts))
            if (withoutAllowedWording(QStringLiteral("automation"), text).contains(forbiddenWording()))
                offending << text;
        QVERIFY2(offending.isEmpty(), qPrintable(u'\n' + offending.join(u'\n')));
        QVERIFY(MCPRequestHandler::instructions().startsWith(
            QStringLiteral("Drive the virtual machines on this computer.")));
    }
};

HALVANE_TEST_MAIN(TestLinuxWording)
#include "tst_linuxwording.moc"
