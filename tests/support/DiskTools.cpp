/*
 * Runs external disk and qemu tools so tests can build and check images independently of the code
 * under test. Every run goes through ProcessRunner with a 60-second process timeout and runTask
 * waiting at most as long, which keeps a hung tool from stalling the test. Success comes back as
 * an empty string or true; failure as the tool's name with its standard error text, or as false.
 * runDiskTool searches the system folders for its program and adjusts the environment; the qcow2
 * helpers use fixed paths under /usr/bin through runImageTool.
 */
#include "support/DiskTools.h"

#include "core/process/ProcessRunner.h"
#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

namespace halvane::test {

// Searches the four folders in the order given. A missing program is reported as text, not thrown,
// so the caller can skip or fail the test with a readable reason.
QString runDiskTool(const QString &name, const QStringList &arguments, const QByteArray &input)
{
    ProcessRequest request;
    request.program = QStandardPaths::findExecutable(
        name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    if (request.program.isEmpty())
        return name + QStringLiteral(" is not installed");
    request.arguments = arguments;
    request.standardInput = input;
    request.timeout = std::chrono::seconds(60);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // mtools refuses images whose FAT geometry it finds unusual; the tests build odd ones.
    environment.insert(QStringLiteral("MTOOLS_SKIP_CHECK"), QStringLiteral("1"));
    request.environment = environment;
    // runTask drives the coroutine for up to the same 60 seconds as the process timeout.
    const ProcessResult result = runTask(runProcess(request), std::chrono::seconds(60));
    if (!result.succeeded())
        return name + QStringLiteral(" failed: ") + QString::fromUtf8(result.standardError);
    return {};
}

} // namespace halvane::test

namespace halvane::test::qcow2 {

namespace {

// Unlike runDiskTool, this does not search: the tool must be in /usr/bin, and it gets the
// inherited environment and no input. The raw result comes back so each helper can judge it in its
// own way.
ProcessResult runImageTool(const QString &name, const QStringList &arguments)
{
    ProcessRequest request;
    request.program = QStringLiteral("/usr/bin/") + name;
    request.arguments = arguments;
    request.timeout = std::chrono::seconds(60);
    return runTask(runProcess(request), std::chrono::seconds(60));
}

// Turns a result into the empty-on-success convention the header's helpers share.
QString complaint(const QString &name, const ProcessResult &result)
{
    if (result.succeeded())
        return {};
    return name + QStringLiteral(" failed: ") + QString::fromUtf8(result.standardError);
}

} // namespace

// The size goes to qemu-img as a plain decimal byte count, and -q keeps its progress output quiet.
QString create(const QString &path, quint64 size)
{
    return complaint(QStringLiteral("qemu-img"),
                     runImageTool(QStringLiteral("qemu-img"), {QStringLiteral("create"), QStringLiteral("-q"),
                                                               QStringLiteral("-f"), QStringLiteral("qcow2"), path,
                                                               QString::number(size)}));
}

// Pattern, offset and length are passed as decimals; for example pattern 5, offset 0, length 4096
// gives "write -P 5 0 4096".
QString write(const QString &path, int pattern, quint64 offset, quint64 length)
{
    const QString command = QStringLiteral("write -P %1 %2 %3").arg(pattern).arg(offset).arg(length);
    return complaint(QStringLiteral("qemu-io"),
                     runImageTool(QStringLiteral("qemu-io"), {QStringLiteral("-f"), QStringLiteral("qcow2"),
                                                              QStringLiteral("-c"), command, path}));
}

// Same as write but with the format named by the caller and -q added to the command.
QString writeAs(const QString &path, const QString &format, int pattern, quint64 offset, quint64 length)
{
    const QString command = QStringLiteral("write -q -P %1 %2 %3").arg(pattern).arg(offset).arg(length);
    return complaint(QStringLiteral("qemu-io"), runImageTool(QStringLiteral("qemu-io"), {QStringLiteral("-f"), format,
                                                                                        QStringLiteral("-c"), command, path}));
}

// -r opens the image read-only and -U shares it even if another process holds qemu's lock. Any
// exit status other than 0, including failing to start, counts as false.
bool reads(const QString &path, const QString &format, int pattern, quint64 offset, quint64 length)
{
    const QString command = QStringLiteral("read -q -P %1 %2 %3").arg(pattern).arg(offset).arg(length);
    // qemu-io reports a pattern that does not match with exit status 1.
    return runImageTool(QStringLiteral("qemu-io"),
                        {QStringLiteral("-r"), QStringLiteral("-U"), QStringLiteral("-f"), format, QStringLiteral("-c"),
                         command, path})
        .succeeded();
}

// Each range becomes its own -c in list order, so one process checks them all. Standard output and
// error are joined because the mismatch report can appear on either.
QString readsAll(const QString &path, const QString &format, const QList<PatternRange> &ranges)
{
    if (ranges.isEmpty())
        return {}; // qemu-io without a command would read commands from its input
    QStringList arguments{QStringLiteral("-r"), QStringLiteral("-U"), QStringLiteral("-f"), format};
    for (const PatternRange &range : ranges)
        arguments << QStringLiteral("-c")
                  << QStringLiteral("read -q -P %1 %2 %3").arg(range.pattern).arg(range.offset).arg(range.length);
    arguments << path;
    // qemu-io goes on after a command fails and ends with status 1 when any did.
    const ProcessResult result = runImageTool(QStringLiteral("qemu-io"), arguments);
    if (result.succeeded())
        return {};
    return QStringLiteral("qemu-io failed: ") + QString::fromUtf8(result.standardOutput + result.standardError);
}

// Unparsable output becomes an empty JSON object, so it gives nullopt just as an image without a
// backing file does.
std::optional<QString> backingPath(const QString &path)
{
    const ProcessResult result = runImageTool(
        QStringLiteral("qemu-img"), {QStringLiteral("info"), QStringLiteral("-U"), QStringLiteral("--output=json"), path});
    if (!result.succeeded())
        return std::nullopt;
    const QJsonValue value = QJsonDocument::fromJson(result.standardOutput).object().value(QStringLiteral("backing-filename"));
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// Reads through the whole backing chain of `image` and writes one qcow2 file at `copy`.
QString flattenedCopy(const QString &image, const QString &copy)
{
    return complaint(QStringLiteral("qemu-img"),
                     runImageTool(QStringLiteral("qemu-img"), {QStringLiteral("convert"), QStringLiteral("-U"),
                                                               QStringLiteral("-O"), QStringLiteral("qcow2"), image,
                                                               copy}));
}

// Only exit status 0, identical content, gives true; a difference and a tool error both give
// false.
bool sameContent(const QString &first, const QString &second)
{
    const ProcessResult result = runImageTool(
        QStringLiteral("qemu-img"), {QStringLiteral("compare"), QStringLiteral("-U"), QStringLiteral("-q"), first, second});
    return result.succeeded();
}

// Same rule: only exit status 0 gives true, so a tool that could not run also reports false.
bool isConsistent(const QString &path)
{
    const ProcessResult result = runImageTool(
        QStringLiteral("qemu-img"), {QStringLiteral("check"), QStringLiteral("-U"), QStringLiteral("-q"), path});
    return result.succeeded();
}

} // namespace halvane::test::qcow2
