/*
 * Tests QEMUImageTool: how it picks a qemu-img program from an environment, that createQcow2 makes
 * a qcow2 image of the requested virtual size, and how its failures surface. Small shell scripts
 * written into a temporary folder stand in for qemu-img, so each test controls the error output
 * and exit code. Images that are really created are read back through `qemu-img info
 * --output=json`. Every task runs to completion with test::runTask, and failureOfQEMUImageTool
 * turns a thrown HalvaneError into a value the checks can inspect.
 */
#include "core/json/JsonCodec.h"
#include "core/json/JsonParser.h"
#include "core/process/ProcessRunner.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

using namespace halvane;

namespace {

void writeScriptQEMUImageTool(const QString &path, const QByteArray &body)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/bin/sh\n" + body);
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// What `qemu-img info` says about an image.
JsonValue imageInfo(const QString &path)
{
    // Runs the real qemu-img; a failed run yields an empty JsonValue, so a caller's isObject check
    // fails instead of parsing error output.
    ProcessRequest request;
    request.program = QEMUImageTool::DebianImageTool;
    request.arguments = {QStringLiteral("info"), QStringLiteral("--output=json"), path};
    const ProcessResult result = test::runTask(runProcess(request));
    if (!result.succeeded())
        return {};
    return parseJson(result.standardOutput);
}

// The HalvaneError the task ends with (nothing when it succeeds or fails otherwise).
std::optional<HalvaneError> failureOfQEMUImageTool(Task<void> task)
{
    // Any other exception is only logged and gives nullopt, so the caller's QVERIFY on the
    // optional fails.
    try {
        test::runTask(task);
    } catch (const HalvaneError &error) {
        return error;
    } catch (const std::exception &error) {
        qWarning("unexpected error: %s", error.what());
    }
    return std::nullopt;
}

} // namespace

class QEMUImageToolTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private Q_SLOTS:
    void locating()
    {
        const QString emulator = m_dir.filePath(QStringLiteral("qemu-system-aarch64"));
        writeScriptQEMUImageTool(emulator, "exit 0\n");
        struct Case
        {
            const char *name;
            QStringList variables;
            std::optional<QString> expected;
        };
        // Expected results: an emulator named in HALVANE_QEMU_BIN points to qemu-img in the same
        // folder, a missing or empty emulator path gives nullopt, and with no emulator override
        // the Debian tool path is used.
        const Case cases[] = {
            {"empty environment", {}, QEMUImageTool::DebianImageTool},
            {"other overrides only", {QStringLiteral("HALVANE_QEMU_FIRMWARE=/x")}, QEMUImageTool::DebianImageTool},
            {"emulator override", {QStringLiteral("HALVANE_QEMU_BIN=") + emulator},
             m_dir.filePath(QStringLiteral("qemu-img"))},
            {"missing emulator", {QStringLiteral("HALVANE_QEMU_BIN=") + m_dir.filePath(QStringLiteral("nope"))},
             std::nullopt},
            {"empty emulator path", {QStringLiteral("HALVANE_QEMU_BIN=")}, std::nullopt},
        };
        for (const Case &c : cases) {
            QProcessEnvironment environment;
            // Each entry is split at its first '=': section 0 is the name and section(…, 1) keeps
            // everything after it, so a value that holds '=' stays whole.
            for (const QString &variable : c.variables)
                environment.insert(variable.section(QLatin1Char('='), 0, 0),
                                   variable.section(QLatin1Char('='), 1));
            QVERIFY2(QEMUImageTool::locate(environment) == c.expected, c.name);
        }
    }

    void createsAQcow2Disk()
    {
        const QString disk = m_dir.filePath(QStringLiteral("disk.qcow2"));
        // 64 GiB (64 << 30 bytes), far beyond what the file may take on disk, so the size check
        // below shows space is allocated only as data is written.
        const quint64 size = 64ull << 30;
        test::runTask(QEMUImageTool::createQcow2(QEMUImageTool::DebianImageTool, disk, size));
        const JsonValue info = imageInfo(disk);
        QVERIFY(info.isObject());
        QCOMPARE(info.find(QStringLiteral("format"))->toString(), QStringLiteral("qcow2"));
        QCOMPARE(info.find(QStringLiteral("virtual-size"))->toUInt64(), std::optional<quint64>(size));
        // A new qcow2 disk holds no data yet.
        QVERIFY(QFileInfo(disk).size() < 1024 * 1024);
    }

    void toolFailures()
    {
        // Every failure text that comes from the tool starts with this prefix.
        const QString prefix = QStringLiteral("Could not create the VM disk image. ");

        // qemu-img itself refusing a folder that does not exist.
        const QString unreachable = m_dir.filePath(QStringLiteral("no/such/folder/disk.qcow2"));
        // A 1 MiB disk (1 << 20) in a folder that does not exist, using the real qemu-img.
        auto refused = failureOfQEMUImageTool(QEMUImageTool::createQcow2(QEMUImageTool::DebianImageTool, unreachable, 1 << 20));
        QVERIFY(refused);
        QCOMPARE(refused->kind(), HalvaneError::Kind::vmStartupFailed);
        QVERIFY2(refused->text().startsWith(prefix + QStringLiteral("qemu-img: ")), qPrintable(refused->text()));
        QVERIFY2(refused->text().contains(unreachable), qPrintable(refused->text()));
        // errorDescription puts "Failed to start VM: " in front of the same text.
        QCOMPARE(refused->errorDescription(), QStringLiteral("Failed to start VM: ") + refused->text());

        // The error output is passed on as it came, line breaks included.
        const QString failing = m_dir.filePath(QStringLiteral("failing"));
        // The stderr keeps its leading spaces and trailing newline, so the expected text must
        // include both.
        writeScriptQEMUImageTool(failing, "printf 'first line\\n  second line\\n' >&2\nexit 1\n");
        auto failed = failureOfQEMUImageTool(QEMUImageTool::createQcow2(failing, m_dir.filePath(QStringLiteral("x")), 1));
        QVERIFY(failed);
        QCOMPARE(failed->text(), prefix + QStringLiteral("first line\n  second line\n"));

        const QString garbled = m_dir.filePath(QStringLiteral("garbled"));
        // Standard error that is not valid UTF-8 is dropped entirely, leaving only the prefix.
        writeScriptQEMUImageTool(garbled, "printf 'bad \\377 bytes' >&2\nexit 3\n");
        auto notUtf8 = failureOfQEMUImageTool(QEMUImageTool::createQcow2(garbled, m_dir.filePath(QStringLiteral("x")), 1));
        QVERIFY(notUtf8);
        QCOMPARE(notUtf8->text(), prefix);

        // No script was written at this path, so the program itself is absent; the failure gets
        // its own message, and no disk file may appear.
        auto missing = failureOfQEMUImageTool(QEMUImageTool::createQcow2(m_dir.filePath(QStringLiteral("qemu-img")),
                                                            m_dir.filePath(QStringLiteral("x")), 1));
        QVERIFY(missing);
        QCOMPARE(missing->kind(), HalvaneError::Kind::vmStartupFailed);
        QCOMPARE(missing->text(), QStringLiteral("The disk image tool is missing from this build."));
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("x"))));
    }

    void toolThatCannotStart()
    {
        // An empty file without execute permission: the process cannot start at all, which shows
        // up as a PlatformError in the process-error domain rather than a HalvaneError.
        const QString notExecutable = m_dir.filePath(QStringLiteral("plain-file"));
        QFile file(notExecutable);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        Task<void> task = QEMUImageTool::createQcow2(notExecutable, m_dir.filePath(QStringLiteral("y")), 1);
        try {
            test::runTask(task);
            QFAIL("a file that is not a program was started");
        } catch (const PlatformError &error) {
            QCOMPARE(error.domain(), QEMUImageTool::ProcessErrorDomain);
            QVERIFY(!error.description().isEmpty());
        }
    }
};

HALVANE_TEST_MAIN(QEMUImageToolTest)
#include "tst_qemuimagetool.moc"
