/*
 * Table-driven checks of the small rules the QEMU supervisor relies on. They cover turning
 * emulator stderr into short detail lines and failure messages, a byte-bounded stderr tail, and
 * reading QMP disk-error and shutdown event data. They also cover choosing a graphics sandbox
 * group, and the per-bundle "graphics-driver-misses" counter that decides when accelerated Windows
 * graphics is turned off. Each *_data slot fills rows that its matching slot reads back with
 * QFETCH. The helpers in the anonymous namespace build QMP objects inline and read or write the
 * counter file.
 */
#include "engine/qemu/AcceleratedDriverFallback.h"
#include "engine/qemu/GraphicsSandboxGroup.h"
#include "engine/qemu/supervisor/QEMUDiskErrorPause.h"
#include "engine/qemu/supervisor/QEMUStartupFailure.h"
#include "engine/qemu/supervisor/QEMUStderrTail.h"
#include "engine/qemu/supervisor/QMPStateMapper.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace halvane;

// QTest columns and QFETCH need the type registered with the meta-type system, so QMPObject can
// serve as a column type.
Q_DECLARE_METATYPE(halvane::QMPObject)

namespace {

using Requirement = GraphicsSandboxGroup::Requirement;
using Verdict = AcceleratedDriverSessionTracker::Verdict;

// Lets rows write QMP members as brace lists of name/value pairs.
QMPObject object(std::initializer_list<std::pair<const QString, QMPValue>> members)
{
    return QMPObject(members);
}

// Comparing stop reasons as text makes QCOMPARE print a readable value when a row fails.
QString stopReasonText(const VMStopReason &reason)
{
    return reason.text();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // QVERIFY and QCOMPARE return only from this helper, so a failed write is recorded but the
    // calling test keeps running.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // The "<missing>" marker separates an absent file from an empty one, which the counter checks
    // depend on.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestQemuSupervisorRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void detailLines_data();
    void detailLines();
    void failureTexts_data();
    void failureTexts();
    void stderrTailKeepsTheNewestBytes();
    void diskErrorPause_data();
    void diskErrorPause();
    void shutdownStopReason_data();
    void shutdownStopReason();
    void sandboxGroup_data();
    void sandboxGroup();
    void missCounter_data();
    void missCounter();
    void recordingVerdicts();
    void fallingBack_data();
    void fallingBack();
};

void TestQemuSupervisorRules::detailLines_data()
{
    QTest::addColumn<QString>("stderr");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("empty") << QString() << QStringList();
    // Only the leading "qemu-system-aarch64: " prefix is removed.
    QTest::newRow("program name cut off")
        << QStringLiteral("qemu-system-aarch64: -bogus: invalid option\n")
        << QStringList{QStringLiteral("-bogus: invalid option")};
    // The prefix is matched without regard to case, and whitespace is trimmed on both sides of the
    // line.
    QTest::newRow("program name in capitals, spaces around")
        << QStringLiteral("  \tQEMU-SYSTEM-AARCH64:   boom \t")
        << QStringList{QStringLiteral("boom")};
    // A line that holds nothing but the program name becomes empty and is dropped.
    QTest::newRow("only the program name is dropped")
        << QStringLiteral("qemu-system-aarch64: \nreal line") << QStringList{QStringLiteral("real line")};
    QTest::newRow("a name inside the line stays")
        << QStringLiteral("warning: qemu-system-aarch64: x")
        << QStringList{QStringLiteral("warning: qemu-system-aarch64: x")};
    // CR LF, CR, vertical tab, form feed, U+0085, U+2028 and U+2029 all end lines. That gives the
    // seven lines a to g (CR LF counting as one break), of which only the last five are kept.
    QTest::newRow("CR LF and other line ends")
        << QStringLiteral("a\r\nb\rc\x0b" "d\x0c" "e") + QChar(0x85) + QStringLiteral("f")
               + QChar(0x2028) + QStringLiteral("g") + QChar(0x2029)
        << QStringList{QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("e"),
                       QStringLiteral("f"), QStringLiteral("g")};
    // Blank lines are dropped before the last five are taken, so the empty line between "4" and
    // "5" does not push "4" out.
    QTest::newRow("eight lines give the last five")
        << QStringLiteral("1\n2\n3\n4\n\n5\n6\n7\n8\n")
        << QStringList{QStringLiteral("4"), QStringLiteral("5"), QStringLiteral("6"),
                       QStringLiteral("7"), QStringLiteral("8")};
    // Trimming covers Unicode spaces such as no-break space and em space, not just ASCII
    // whitespace.
    QTest::newRow("no-break space trimmed")
        << QChar(0xA0) + QStringLiteral("x") + QChar(0x2003) << QStringList{QStringLiteral("x")};
    QTest::newRow("300 characters kept whole") << QString(300, QLatin1Char('a'))
                                               << QStringList{QString(300, QLatin1Char('a'))};
    // The limit is 300 characters: a longer line keeps its first 300 and gets "..." appended.
    QTest::newRow("301 characters cut")
        << QString(301, QLatin1Char('a')) << QStringList{QString(300, QLatin1Char('a')) + QStringLiteral("...")};
    // "e" with a combining acute accent is one character of two code units.
    const QString accented = QStringLiteral("e") + QChar(0x0301);
    QString longAccented;
    for (int i = 0; i < 301; ++i)
        longAccented += accented;
    QString cutAccented;
    for (int i = 0; i < 300; ++i)
        cutAccented += accented;
    // 301 accented characters are 602 code units. The cut keeps 300 characters, that is 600 code
    // units, so length is counted per user-visible character.
    QTest::newRow("characters, not code units") << longAccented
                                                << QStringList{cutAccented + QStringLiteral("...")};
}

void TestQemuSupervisorRules::detailLines()
{
    QFETCH(QString, stderr);
    QFETCH(QStringList, lines);
    QCOMPARE(QEMUStartupFailure::detailLines(stderr), lines);
}

void TestQemuSupervisorRules::failureTexts_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("status");
    QTest::addColumn<QString>("stderr");
    QTest::addColumn<QString>("text");

    // The "start" and "signal" rows go through reason() and the "exit" rows through exitReason(),
    // as failureTexts chooses.
    QTest::newRow("exited during startup, no lines")
        << "start" << qint64(1) << QString()
        << QStringLiteral("The virtual machine exited during startup with status 1.");
    QTest::newRow("exited during startup, with lines")
        << "start" << qint64(1) << QStringLiteral("qemu-system-aarch64: a\nb\n")
        << QStringLiteral("The virtual machine exited during startup with status 1.\na\nb");
    QTest::newRow("killed during startup")
        << "signal" << qint64(9) << QString()
        << QStringLiteral("The virtual machine was terminated by signal 9 during startup.");
    // After startup, detail lines replace the generic sentence instead of following it.
    QTest::newRow("exit after start, lines only")
        << "exit" << qint64(1) << QStringLiteral("qemu-system-aarch64: disk gone\n")
        << QStringLiteral("disk gone");
    // A whitespace-only stderr yields no lines, so the generic sentence with the status is used.
    QTest::newRow("exit after start, no lines")
        << "exit" << qint64(3) << QStringLiteral(" \n\n")
        << QStringLiteral("The virtual machine exited with status 3.");
}

void TestQemuSupervisorRules::failureTexts()
{
    QFETCH(QString, kind);
    QFETCH(qint64, status);
    QFETCH(QString, stderr);
    QFETCH(QString, text);
    const QString actual = kind == QLatin1String("exit")
                               ? QEMUStartupFailure::exitReason(status, stderr)
                               : QEMUStartupFailure::reason(status, kind == QLatin1String("signal"), stderr);
    QCOMPARE(actual, text);
}

void TestQemuSupervisorRules::stderrTailKeepsTheNewestBytes()
{
    QEMUStderrTail tail(65536);
    QByteArray written;
    // Each piece is the counter's digits, 997 letters and a newline, roughly 1 KB. About 200
    // pieces are written against a 65536-byte capacity, so the tail starts partway through a
    // piece. Everything is ASCII, so toUtf8 gives back the exact bytes.
    for (int i = 0; written.size() < 200 * 1000; ++i) {
        const QByteArray piece = QByteArray::number(i) + QByteArray(997, char('a' + i % 26)) + '\n';
        written += piece;
        tail.append(piece);
    }
    QCOMPARE(tail.size(), qsizetype(65536));
    QCOMPARE(tail.text().toUtf8(), written.right(65536));

    // A two-byte character cut in half at the front becomes one replacement character.
    QEMUStderrTail small(4);
    // Six bytes go into a 4-byte tail: the kept bytes start with the second byte of the two-byte
    // character, and that byte decodes to a single replacement character.
    small.append(QByteArray("x\xc3\xa9" "abc"));
    QCOMPARE(small.text(), QString(QChar::ReplacementCharacter) + QStringLiteral("abc"));
    // Ten bytes appended to a 4-byte tail leave only the last four.
    small.append(QByteArray(10, 'z'));
    QCOMPARE(small.text(), QStringLiteral("zzzz"));
}

void TestQemuSupervisorRules::diskErrorPause_data()
{
    QTest::addColumn<QMPObject>("data");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("outOfSpace");
    QTest::addColumn<QString>("text");

    const QString full = QStringLiteral(
        "The disk that holds this VM is full, so the VM was paused to protect its data. Free up "
        "space on that disk, then resume the VM.");
    // Only the action "stop" counts as a pause: "report", a missing action and a non-string action
    // all give none.
    QTest::newRow("report is no pause")
        << object({{"action", QMPValue::string("report")}, {"nospace", QMPValue::boolean(true)}})
        << false << false << QString();
    QTest::newRow("no action") << object({{"nospace", QMPValue::boolean(true)}}) << false << false << QString();
    QTest::newRow("action of another type")
        << object({{"action", QMPValue::integer(1)}}) << false << false << QString();
    // When nospace is true the fixed out-of-space text is used and the QMP reason is not shown.
    QTest::newRow("out of space hides the reason")
        << object({{"action", QMPValue::string("stop")}, {"nospace", QMPValue::boolean(true)},
                   {"reason", QMPValue::string("No space left on device")}})
        << true << true << full;
    QTest::newRow("other error shows the reason")
        << object({{"action", QMPValue::string("stop")}, {"reason", QMPValue::string("Input/output error")}})
        << true << false
        << QStringLiteral("The VM was paused because of a disk error on the computer. Input/output error");
    // nospace must be a boolean, so the string "true" is treated as some other error. Without a
    // reason member, the generic sentence ends with no extra detail.
    QTest::newRow("nospace of another type, no reason")
        << object({{"action", QMPValue::string("stop")}, {"nospace", QMPValue::string("true")}})
        << true << false << QStringLiteral("The VM was paused because of a disk error on the computer.");
}

void TestQemuSupervisorRules::diskErrorPause()
{
    QFETCH(QMPObject, data);
    QFETCH(bool, paused);
    QFETCH(bool, outOfSpace);
    QFETCH(QString, text);
    const std::optional<QEMUDiskErrorPause> pause = QEMUDiskErrorPause::from(data);
    QCOMPARE(pause.has_value(), paused);
    if (!pause)
        return;
    QCOMPARE(pause->isOutOfSpace(), outOfSpace);
    QCOMPARE(pause->localizedReason(), text);
    // what() carries the same text as localizedReason(), as UTF-8 bytes.
    QCOMPARE(QString::fromUtf8(pause->what()), text);
}

void TestQemuSupervisorRules::shutdownStopReason_data()
{
    QTest::addColumn<QMPObject>("data");
    QTest::addColumn<bool>("requested");
    QTest::addColumn<QString>("reason");

    const QString unexpected = QStringLiteral("failure(QEMU reported an unexpected shutdown)");
    // A shutdown the host requested is reported as requested, whatever the event data says.
    QTest::newRow("host asked, data says guest")
        << object({{"guest", QMPValue::boolean(true)}}) << true << QStringLiteral("requested");
    QTest::newRow("guest") << object({{"guest", QMPValue::boolean(true)},
                                      {"reason", QMPValue::string("guest-shutdown")}})
                           << false << QStringLiteral("guestInitiated");
    // Only a boolean guest member decides the outcome; the reason string "guest-shutdown" is not
    // enough by itself.
    QTest::newRow("not the guest") << object({{"guest", QMPValue::boolean(false)},
                                              {"reason", QMPValue::string("guest-shutdown")}})
                                   << false << unexpected;
    QTest::newRow("guest missing") << QMPObject() << false << unexpected;
    QTest::newRow("guest of another type")
        << object({{"guest", QMPValue::string("true")}}) << false << unexpected;
}

void TestQemuSupervisorRules::shutdownStopReason()
{
    QFETCH(QMPObject, data);
    QFETCH(bool, requested);
    QFETCH(QString, reason);
    QCOMPARE(stopReasonText(QMPStateMapper::stopReasonFromShutdownEvent(data, requested)), reason);
}

void TestQemuSupervisorRules::sandboxGroup_data()
{
    QTest::addColumn<bool>("sandboxed");
    QTest::addColumn<QStringList>("groups");
    QTest::addColumn<QString>("expected");

    const QString six = QStringLiteral("ABCDEF");
    const QString long35(35, QLatin1Char('g'));
    // Groups are tried in order: the empty one and the 35-character one are skipped, so the
    // 6-character one is chosen.
    QTest::newRow("empty, 35 and 6 characters")
        << true << QStringList{QString(), long35, six} << QStringLiteral("group ABCDEF");
    QTest::newRow("without the short one") << true << QStringList{QString(), long35}
                                           << QStringLiteral("unavailable");
    // 28 characters is the longest identifier accepted; the next row shows 29 is skipped.
    QTest::newRow("28 characters accepted") << true << QStringList{QString(28, QLatin1Char('x'))}
                                            << QStringLiteral("group ") + QString(28, QLatin1Char('x'));
    QTest::newRow("29 characters skipped") << true << QStringList{QString(29, QLatin1Char('x'))}
                                           << QStringLiteral("unavailable");
    QTest::newRow("none declared") << true << QStringList() << QStringLiteral("unavailable");
    // Without the sandbox no group is needed, even when usable groups are declared.
    QTest::newRow("unsandboxed") << false << QStringList{six} << QStringLiteral("notNeeded");
}

void TestQemuSupervisorRules::sandboxGroup()
{
    QFETCH(bool, sandboxed);
    QFETCH(QStringList, groups);
    QFETCH(QString, expected);
    const Requirement requirement = GraphicsSandboxGroup::requirement(sandboxed, groups);
    QString text;
    switch (requirement.kind) {
    case Requirement::Kind::group:
        text = QStringLiteral("group ") + requirement.identifier;
        break;
    case Requirement::Kind::notNeeded:
        text = QStringLiteral("notNeeded");
        break;
    case Requirement::Kind::unavailable:
        text = QStringLiteral("unavailable");
        break;
    }
    QCOMPARE(text, expected);
    // Checked on every row: current() is expected to report notNeeded in the test run.
    QCOMPARE(GraphicsSandboxGroup::current(), Requirement::notNeeded());
}

void TestQemuSupervisorRules::missCounter_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("count");

    QTest::newRow("missing") << QByteArray("<none>") << 0;
    // Surrounding whitespace and a leading plus sign are accepted, while letters, negative
    // numbers, invalid UTF-8 and an empty file all count as 0.
    QTest::newRow("3 with spaces and a line feed") << QByteArray("  3 \n") << 3;
    QTest::newRow("plus sign") << QByteArray("+2\n") << 2;
    QTest::newRow("letters") << QByteArray("two\n") << 0;
    QTest::newRow("negative") << QByteArray("-3\n") << 0;
    QTest::newRow("not UTF-8") << QByteArray("\xff" "3") << 0;
    QTest::newRow("empty") << QByteArray("") << 0;
}

void TestQemuSupervisorRules::missCounter()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, count);
    QTemporaryDir dir;
    const VMBundle bundle(dir.path());
    if (contents != "<none>")
        writeFile(bundle.filePath(QStringLiteral("graphics-driver-misses")), contents);
    QCOMPARE(AcceleratedDriverFallback::missCount(bundle), count);
}

void TestQemuSupervisorRules::recordingVerdicts()
{
    QTemporaryDir dir;
    const VMBundle bundle(dir.path());
    const QString counter = bundle.filePath(QStringLiteral("graphics-driver-misses"));
    // Each "missed" adds one to the count stored in the file, written as the number plus a
    // newline.
    AcceleratedDriverFallback::record(Verdict::missed, bundle);
    AcceleratedDriverFallback::record(Verdict::missed, bundle);
    QCOMPARE(readFile(counter), QByteArray("2\n"));
    // "undecided" leaves the count as it was.
    AcceleratedDriverFallback::record(Verdict::undecided, bundle);
    QCOMPARE(readFile(counter), QByteArray("2\n"));
    // "used" deletes the file, so the next miss starts again from 1.
    AcceleratedDriverFallback::record(Verdict::used, bundle);
    QCOMPARE(readFile(counter), QByteArray("<missing>"));
    AcceleratedDriverFallback::record(Verdict::missed, bundle);
    QCOMPARE(readFile(counter), QByteArray("1\n"));
    AcceleratedDriverFallback::clear(bundle);
    QCOMPARE(readFile(counter), QByteArray("<missing>"));

    // The extra parentheses keep the commas inside the braces from splitting the macro arguments.
    // With the first value true the verdict is used; with it false the second value chooses
    // between missed and undecided.
    QCOMPARE((AcceleratedDriverSessionTracker{true, true}.verdict()), Verdict::used);
    QCOMPARE((AcceleratedDriverSessionTracker{false, true}.verdict()), Verdict::missed);
    QCOMPARE((AcceleratedDriverSessionTracker{false, false}.verdict()), Verdict::undecided);
}

void TestQemuSupervisorRules::fallingBack_data()
{
    QTest::addColumn<int>("os");
    QTest::addColumn<int>("graphics"); // -1 absent, 0 basic, 1 accelerated
    QTest::addColumn<QByteArray>("counter");
    QTest::addColumn<bool>("fallsBack");

    // The fallback needs at least 2 recorded misses, and only for Windows with accelerated
    // graphics. Basic, unset or non-Windows graphics never fall back, even at 5 misses.
    QTest::newRow("counter 1") << int(VMOSType::windows) << 1 << QByteArray("1\n") << false;
    QTest::newRow("counter 2") << int(VMOSType::windows) << 1 << QByteArray("2\n") << true;
    QTest::newRow("counter 5") << int(VMOSType::windows) << 1 << QByteArray("5\n") << true;
    QTest::newRow("basic graphics") << int(VMOSType::windows) << 0 << QByteArray("5\n") << false;
    QTest::newRow("no graphics mode") << int(VMOSType::windows) << -1 << QByteArray("5\n") << false;
    QTest::newRow("not Windows") << int(VMOSType::linux) << 1 << QByteArray("5\n") << false;
}

void TestQemuSupervisorRules::fallingBack()
{
    QFETCH(int, os);
    QFETCH(int, graphics);
    QFETCH(QByteArray, counter);
    QFETCH(bool, fallsBack);

    QTemporaryDir dir;
    const VMBundle bundle(dir.path());
    writeFile(bundle.filePath(QStringLiteral("graphics-driver-misses")), counter);
    HalvaneVMConfig config;
    config.os = VMOSType(os);
    // A non-default value here means the equality check below also proves fallingBack carries
    // other fields over unchanged.
    config.cpuCount = 3;
    if (graphics >= 0)
        config.windowsGraphics = graphics == 1 ? WindowsGraphicsMode::accelerated : WindowsGraphicsMode::basic;

    const std::optional<HalvaneVMConfig> changed = AcceleratedDriverFallback::fallingBack(config, bundle);
    QCOMPARE(changed.has_value(), fallsBack);
    if (!changed)
        return;
    // The only changes expected are the cleared graphics mode and the flag showing it was turned
    // off automatically.
    HalvaneVMConfig expected = config;
    expected.windowsGraphics = std::nullopt;
    expected.windowsGraphicsAutoDisabled = true;
    QVERIFY(*changed == expected);
}

HALVANE_TEST_MAIN(TestQemuSupervisorRules)
#include "tst_qemusupervisorrules.moc"
