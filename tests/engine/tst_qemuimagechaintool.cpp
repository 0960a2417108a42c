/*
 * Tests QEMUImageChainTool against a fake helper program and against a real qemu-img. Environment
 * variables steer the helper. FakeToolSettings sets them for one scope, and recordedRuns reads
 * back the argument vectors the helper wrote to a record file. failureOfQEMUImageChainTool turns a
 * thrown HalvaneError into an optional value. Each slot builds a tool on the helper path, sets the
 * helper's behaviour, runs one or more operations, and then checks the argument vectors, parsed
 * values, error texts or log lines.
 */
#include "core/logging/Logger.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"
#include "support/DiskTools.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <functional>

using namespace halvane;

namespace {

// Names of the variables that steer the fake helper: the file it records its arguments in, the
// text it prints on standard output and standard error, and its exit status.
const QString fakeArgs = QStringLiteral("HALVANE_FAKE_TOOL_ARGS");
const QString fakeStdout = QStringLiteral("HALVANE_FAKE_TOOL_STDOUT");
const QString fakeStderr = QStringLiteral("HALVANE_FAKE_TOOL_STDERR");
const QString fakeExit = QStringLiteral("HALVANE_FAKE_TOOL_EXIT");

// Sets the fake tool's behaviour for one test and clears it afterwards.
class FakeToolSettings
{
public:
    // Keys go through toLatin1, so variable names must be plain ASCII. The names are kept so that
    // the destructor unsets exactly the variables this object set.
    explicit FakeToolSettings(const QMap<QString, QByteArray> &values) : m_names(values.keys())
    {
        for (auto it = values.begin(); it != values.end(); ++it)
            qputenv(it.key().toLatin1().constData(), it.value());
    }
    // Unsetting on scope exit keeps one test's or one loop iteration's settings from reaching the
    // next. Variables missing from the map are left unset, not given defaults.
    ~FakeToolSettings()
    {
        for (const QString &name : m_names)
            qunsetenv(name.toLatin1().constData());
    }

private:
    QStringList m_names;
};

// The argument vectors the fake tool was started with, one per run.
QList<QStringList> recordedRuns(const QString &path)
{
    // A record file that is missing or cannot be opened reads as no runs at all.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QStringList> runs;
    // Each line is one run, with its arguments separated by the 0x1f control character. Empty
    // lines before the first run are skipped. For example, the content "info", 0x1f, "-U", newline
    // splits into ["info" 0x1f "-U", ""], which gives the runs [["info","-U"], [""]].
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty() || !runs.isEmpty())
            runs.append(QString::fromUtf8(line).split(QChar(0x1f)));
    }
    // Drops the single empty argument list that the trailing newline produces, so the example
    // above ends as [["info","-U"]].
    if (!runs.isEmpty() && runs.last() == QStringList{QString()})
        runs.removeLast();
    return runs;
}

// Returns the HalvaneError that operation throws, or nullopt if it returns normally. Exceptions
// not caught as HalvaneError pass through to the caller.
std::optional<HalvaneError> failureOfQEMUImageChainTool(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const HalvaneError &error) {
        return error;
    }
    return std::nullopt;
}

using QEMUImageChainToolOperation = std::function<void(const QEMUImageChainTool &)>;

} // namespace

// Each slot works in m_dir, a temporary directory owned by the test object, and path() joins a
// name onto it.
class QEMUImageChainToolTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    // Each case records into its own file, named after the case, so runs from earlier cases cannot
    // mix in. The standard output gives valid JSON with both fields, so the two read operations
    // parse without throwing.
    void argumentVectors()
    {
        struct Case
        {
            const char *name;
            QEMUImageChainToolOperation operation;
            QStringList expected;
        };
        const QString image = QStringLiteral("/vm/disk.qcow2");
        const QString backing = QStringLiteral("Snapshots/A/disk.qcow2");
        const QStringList info{"info", "-U", "--output=json", image};
        // backingPath and virtualSize both run the same info command. With no backing, "-b" gets
        // an empty argument and "-F qcow2" is left out. The sizes are passed as decimal text:
        // 68719476736 is 2^36 (64 GiB) and 1099511627776 is 2^40 (1 TiB).
        const Case cases[] = {
            {"backing path", [&](const auto &tool) { (void)tool.backingPath(image); }, info},
            {"virtual size", [&](const auto &tool) { (void)tool.virtualSize(image); }, info},
            {"create overlay", [&](const auto &tool) { tool.createOverlay(image, backing); },
             {"create", "-q", "-f", "qcow2", "-b", backing, "-F", "qcow2", image}},
            {"create without opening backing",
             [&](const auto &tool) { tool.createOverlayWithoutOpeningBacking(image, backing, 68719476736ull); },
             {"create", "-q", "-u", "-f", "qcow2", "-b", backing, "-F", "qcow2", image, "68719476736"}},
            {"retarget", [&](const auto &tool) { tool.retargetBackingUnsafe(image, backing); },
             {"rebase", "-q", "-u", "-f", "qcow2", "-b", backing, "-F", "qcow2", image}},
            {"retarget to nothing", [&](const auto &tool) { tool.retargetBackingUnsafe(image, std::nullopt); },
             {"rebase", "-q", "-u", "-f", "qcow2", "-b", "", image}},
            {"rebase", [&](const auto &tool) { tool.rebase(image, backing); },
             {"rebase", "-q", "-f", "qcow2", "-b", backing, "-F", "qcow2", image}},
            {"rebase to nothing", [&](const auto &tool) { tool.rebase(image, std::nullopt); },
             {"rebase", "-q", "-f", "qcow2", "-b", "", image}},
            {"commit", [&](const auto &tool) { tool.commit(image); }, {"commit", "-q", "-f", "qcow2", image}},
            {"resize", [&](const auto &tool) { tool.resize(image, 1099511627776ull); },
             {"resize", "-q", "-f", "qcow2", image, "1099511627776"}},
        };
        const QEMUImageChainTool tool(test::helperProgram(QStringLiteral("fake_image_tool")));
        for (const Case &c : cases) {
            const QString record = path(QStringLiteral("args-") + QString::fromLatin1(c.name));
            FakeToolSettings settings({{fakeArgs, QFile::encodeName(record)},
                                       {fakeStdout, R"({"virtual-size": 1, "backing-filename": "x"})"},
                                       {fakeStderr, ""},
                                       {fakeExit, "0"}});
            c.operation(tool);
            // Comparing against a one-element list proves that each operation starts the tool
            // exactly once.
            QCOMPARE(recordedRuns(record), QList<QStringList>{c.expected});
        }
    }

    // Only rebase, commit and resize log under this category, and createOverlay adds no line.
    // Lines name the file without its directory, and a missing backing prints as "(none)". No
    // argument file is set, so nothing is recorded here.
    void logLinesOfChangingOperations()
    {
        LogCapture capture;
        const QEMUImageChainTool tool(test::helperProgram(QStringLiteral("fake_image_tool")));
        FakeToolSettings settings({{fakeStderr, ""}, {fakeExit, "0"}});
        tool.rebase(QStringLiteral("/vm/Snapshots/K/disk.qcow2"), QStringLiteral("../G/disk.qcow2"));
        tool.rebase(QStringLiteral("/vm/disk.qcow2"), std::nullopt);
        tool.commit(QStringLiteral("/vm/disk.qcow2"));
        tool.resize(QStringLiteral("/vm/disk.qcow2"), 4096);
        tool.createOverlay(QStringLiteral("/vm/disk.qcow2"), QStringLiteral("b"));
        QCOMPARE(capture.messages(QStringLiteral("QCOW2ChainTool")),
                 QStringList({"Rebasing disk.qcow2 onto ../G/disk.qcow2", "Rebasing disk.qcow2 onto (none)",
                              "Committing disk.qcow2 into its backing file", "Resizing disk.qcow2 to 4096 bytes"}));
    }

    // Rows give the helper's standard output. When readable is false, backingPath must throw. A
    // backing-filename that is not a string counts as no backing. A virtual-size that is text or
    // negative, or that is missing, leaves only virtualSize failing. The largest quint64 value,
    // 18446744073709551615, must come through exactly.
    void readingImageInformation_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<std::optional<QString>>("backing");
        QTest::addColumn<std::optional<quint64>>("size");
        using Text = std::optional<QString>;
        using Size = std::optional<quint64>;
        QTest::newRow("no backing file") << QByteArray(R"({"virtual-size": 4194304, "format": "qcow2"})") << true
                                         << Text() << Size(4194304);
        QTest::newRow("backing file") << QByteArray(R"({"virtual-size": 18446744073709551615, "backing-filename": "../A/disk.qcow2"})")
                                      << true << Text("../A/disk.qcow2") << Size(18446744073709551615ull);
        QTest::newRow("backing of another type") << QByteArray(R"({"virtual-size": 1, "backing-filename": 7})") << true
                                                 << Text() << Size(1);
        QTest::newRow("without virtual-size") << QByteArray(R"({"backing-filename": "b"})") << true << Text("b") << Size();
        QTest::newRow("virtual-size as text") << QByteArray(R"({"virtual-size": "1"})") << true << Text() << Size();
        QTest::newRow("negative virtual-size") << QByteArray(R"({"virtual-size": -1})") << true << Text() << Size();
        QTest::newRow("array") << QByteArray("[]") << false << Text() << Size();
        QTest::newRow("empty output") << QByteArray() << false << Text() << Size();
        QTest::newRow("cut off") << QByteArray(R"({"virtual-size": 4)") << false << Text() << Size();
        QTest::newRow("not UTF-8") << QByteArray("{\"backing-filename\": \"\xff\"}") << false << Text() << Size();
    }

    // Rows that cannot be parsed must fail with the snapshot error kind and a fixed text, and the
    // description adds the "Failed to take snapshot: " prefix.
    void readingImageInformation()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, readable);
        QFETCH(std::optional<QString>, backing);
        QFETCH(std::optional<quint64>, size);

        const QEMUImageChainTool tool(test::helperProgram(QStringLiteral("fake_image_tool")));
        FakeToolSettings settings({{fakeStdout, json}, {fakeStderr, ""}, {fakeExit, "0"}});
        const QString image = path(QStringLiteral("any.qcow2"));
        const QString layout = QStringLiteral("Could not read the disk image layout.");
        if (!readable) {
            const auto error = failureOfQEMUImageChainTool([&] { (void)tool.backingPath(image); });
            QVERIFY(error);
            QCOMPARE(error->kind(), HalvaneError::Kind::vmSnapshotFailed);
            QCOMPARE(error->text(), layout);
            QCOMPARE(error->errorDescription(), QStringLiteral("Failed to take snapshot: ") + layout);
            return;
        }
        QCOMPARE(tool.backingPath(image), backing);
        // backingPath can succeed while virtualSize fails on the same output, so the two reads
        // check their fields independently.
        if (size) {
            QCOMPARE(tool.virtualSize(image), *size);
        } else {
            const auto error = failureOfQEMUImageChainTool([&] { (void)tool.virtualSize(image); });
            QVERIFY(error);
            QCOMPARE(error->text(), layout);
        }
    }

    // Standard error is trimmed of surrounding whitespace and newlines. Empty output and output
    // that is not UTF-8 both leave an empty message after the prefix.
    void failingRuns_data()
    {
        QTest::addColumn<QByteArray>("standardError");
        QTest::addColumn<QString>("message");
        QTest::newRow("trimmed") << QByteArray("\n  qemu-img: Could not open 'x': No such file\n\n")
                                 << QStringLiteral("qemu-img: Could not open 'x': No such file");
        QTest::newRow("nothing on standard error") << QByteArray() << QString();
        QTest::newRow("not UTF-8") << QByteArray("bad \xff") << QString();
    }

    // With exit status 1, commit must throw once and log exactly one Error-level entry in the
    // tool's category, and that entry names the subcommand.
    void failingRuns()
    {
        QFETCH(QByteArray, standardError);
        QFETCH(QString, message);
        LogCapture capture;
        const QEMUImageChainTool tool(test::helperProgram(QStringLiteral("fake_image_tool")));
        FakeToolSettings settings({{fakeStderr, standardError}, {fakeExit, "1"}});
        const auto error = failureOfQEMUImageChainTool([&] { tool.commit(path(QStringLiteral("o.qcow2"))); });
        QVERIFY(error);
        QCOMPARE(error->kind(), HalvaneError::Kind::vmSnapshotFailed);
        QCOMPARE(error->text(), QStringLiteral("The disk image tool failed: ") + message);
        const QList<LogEntry> entries = capture.entries();
        QList<LogEntry> errors;
        for (const LogEntry &entry : entries) {
            if (entry.category == QEMUImageChainTool::LogCategory && entry.level == LogLevel::Error)
                errors.append(entry);
        }
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().message, QStringLiteral("qemu-img commit failed: ") + message);
    }

    // locate finds the image tool named qemu-img in the same folder as the emulator given by the
    // override variable. The emulator file is empty, because only its path is used.
    void missingToolStartsNothing()
    {
        const QString copy = path(QStringLiteral("bin/qemu-img"));
        QVERIFY(QDir().mkpath(path(QStringLiteral("bin"))));
        QVERIFY(QFile::copy(test::helperProgram(QStringLiteral("fake_image_tool")), copy));
        const QString emulator = path(QStringLiteral("bin/qemu-system-aarch64"));
        QFile emulatorFile(emulator);
        QVERIFY(emulatorFile.open(QIODevice::WriteOnly));
        emulatorFile.close();

        QProcessEnvironment environment;
        environment.insert(QEMUImageTool::EmulatorOverrideVariable, emulator);
        const std::optional<QEMUImageChainTool> found = QEMUImageChainTool::locate(environment);
        QVERIFY(found);
        QCOMPARE(found->imageTool(), copy);
        QCOMPARE(found->logger().categoryName(), QStringLiteral("QCOW2ChainTool"));

        const QString record = path(QStringLiteral("missing-args"));
        FakeToolSettings settings({{fakeArgs, QFile::encodeName(record)}, {fakeStderr, ""}, {fakeExit, "0"}});
        // Removes the located copy, so the already-built tool now points at a missing program.
        QVERIFY(QFile::remove(copy));
        QVERIFY(!QEMUImageChainTool::locate(environment));
        const QString image = path(QStringLiteral("d.qcow2"));
        const QEMUImageChainToolOperation operations[] = {
            [&](const auto &tool) { (void)tool.backingPath(image); },
            [&](const auto &tool) { (void)tool.virtualSize(image); },
            [&](const auto &tool) { tool.createOverlay(image, QStringLiteral("b")); },
            [&](const auto &tool) { tool.createOverlayWithoutOpeningBacking(image, QStringLiteral("b"), 1); },
            [&](const auto &tool) { tool.retargetBackingUnsafe(image, std::nullopt); },
            [&](const auto &tool) { tool.rebase(image, std::nullopt); },
            [&](const auto &tool) { tool.commit(image); },
            [&](const auto &tool) { tool.resize(image, 1); },
        };
        // Every operation must throw the "missing from this build" error, and the record file must
        // never appear, which shows the helper was not started.
        for (const QEMUImageChainToolOperation &operation : operations) {
            const auto error = failureOfQEMUImageChainTool([&] { operation(*found); });
            QVERIFY(error);
            QCOMPARE(error->kind(), HalvaneError::Kind::vmSnapshotFailed);
            QCOMPARE(error->text(), QStringLiteral("The disk image tool is missing from this build."));
        }
        QVERIFY(!QFile::exists(record));

        // With the emulator gone there is nothing to look beside.
        environment.insert(QEMUImageTool::EmulatorOverrideVariable, path(QStringLiteral("nowhere/qemu")));
        QVERIFY(!QEMUImageChainTool::locate(environment));
    }

    // An empty file without execute permission cannot be started. This must raise a PlatformError
    // in the process error domain, not a HalvaneError.
    void toolThatCannotStart()
    {
        const QString plain = path(QStringLiteral("plain"));
        QFile file(plain);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        try {
            (void)QEMUImageChainTool(plain).backingPath(path(QStringLiteral("x")));
            QFAIL("a file that is not a program was started");
        } catch (const PlatformError &error) {
            QCOMPARE(error.domain(), QEMUImageTool::ProcessErrorDomain);
        }
    }

    // The operations against Debian's qemu-img, checked with qemu-img and qemu-io.
    void realImages()
    {
        // 4 << 20 is 4 MiB. The base gets its first 1 MiB filled with 0x11, and it has no backing
        // file.
        const QEMUImageChainTool tool(QEMUImageTool::DebianImageTool);
        QDir().mkpath(path(QStringLiteral("real/Snapshots/A")));
        const QString base = path(QStringLiteral("real/Snapshots/A/disk.qcow2"));
        const QString live = path(QStringLiteral("real/disk.qcow2"));
        const QString before = path(QStringLiteral("real-before.qcow2"));
        QCOMPARE(test::qcow2::create(base, 4 << 20), QString());
        QCOMPARE(test::qcow2::write(base, 0x11, 0, 1 << 20), QString());

        QCOMPARE(tool.backingPath(base), std::nullopt);
        QCOMPARE(tool.virtualSize(base), quint64(4 << 20));

        // The backing path is stored exactly as given, relative, and it resolves against the
        // overlay's folder, real/.
        tool.createOverlay(live, QStringLiteral("Snapshots/A/disk.qcow2"));
        QCOMPARE(tool.backingPath(live), QStringLiteral("Snapshots/A/disk.qcow2"));
        QCOMPARE(tool.virtualSize(live), quint64(4 << 20));
        // Writes 1 MiB of 0x22 from 512 KiB, overlapping the base's data. The flattened copy
        // records the combined content that every later step is checked against.
        QCOMPARE(test::qcow2::write(live, 0x22, 512 << 10, 1 << 20), QString());
        QCOMPARE(test::qcow2::flattenedCopy(live, before), QString());

        // Metadata only: the path changes, nothing is opened or copied.
        tool.retargetBackingUnsafe(live, QStringLiteral("nowhere/disk.qcow2"));
        QCOMPARE(tool.backingPath(live), QStringLiteral("nowhere/disk.qcow2"));
        tool.retargetBackingUnsafe(live, QStringLiteral("Snapshots/A/disk.qcow2"));
        QVERIFY(test::qcow2::sameContent(live, before));

        // Commit writes the overlay's data into the base, so the base alone now matches the
        // reference.
        tool.commit(live);
        QVERIFY(test::qcow2::sameContent(base, before));

        // A fresh overlay on the committed base is then rebased to no backing. This copies the
        // content in, leaving a standalone image equal to the reference.
        const QString unresized = path(QStringLiteral("real/standalone.qcow2"));
        tool.createOverlay(unresized, QStringLiteral("Snapshots/A/disk.qcow2"));
        tool.rebase(unresized, std::nullopt);
        QCOMPARE(tool.backingPath(unresized), std::nullopt);
        QVERIFY(test::qcow2::sameContent(unresized, before));
        QVERIFY(test::qcow2::isConsistent(unresized));

        tool.resize(unresized, 8 << 20);
        QCOMPARE(tool.virtualSize(unresized), quint64(8 << 20));

        const QString running = path(QStringLiteral("real/blind.qcow2"));
        // The backing Snapshots/Z does not exist, so the size must be given explicitly: 6 << 20,
        // which is 6 MiB.
        tool.createOverlayWithoutOpeningBacking(running, QStringLiteral("Snapshots/Z/disk.qcow2"), 6 << 20);
        QCOMPARE(tool.backingPath(running), QStringLiteral("Snapshots/Z/disk.qcow2"));
        QCOMPARE(tool.virtualSize(running), quint64(6 << 20));

        // A failing info on a missing image names the subcommand once in the log.
        LogCapture capture;
        // info on a missing image must fail with qemu-img's own message after the prefix, and must
        // log just one line that names the info subcommand.
        const auto error = failureOfQEMUImageChainTool([&] { (void)tool.backingPath(path(QStringLiteral("real/none.qcow2"))); });
        QVERIFY(error);
        QVERIFY2(error->text().startsWith(QStringLiteral("The disk image tool failed: qemu-img: ")),
                 qPrintable(error->text()));
        const QStringList lines = capture.messages(QEMUImageChainTool::LogCategory);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QStringLiteral("qemu-img info failed: qemu-img: ")), qPrintable(lines.first()));
    }
};

HALVANE_TEST_MAIN(QEMUImageChainToolTest)
#include "tst_qemuimagechaintool.moc"
