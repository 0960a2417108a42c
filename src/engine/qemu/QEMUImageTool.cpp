/*
 * Finds qemu-img beside the emulator that QEMURuntimeResources locates and runs it as an awaited
 * child process. run turns a missing tool, a failed start, a crash or a nonzero exit into errors,
 * and createQcow2 builds the "create" arguments and goes through run.
 */
#include "engine/qemu/QEMUImageTool.h"

#include "engine/qemu/QEMURuntimeResources.h"

#include "core/errors/Error.h"
#include "core/process/ProcessRunner.h"
#include "core/text/StrictUtf8.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace halvane::QEMUImageTool {

namespace {

QString trQEMUImageTool(const char *text)
{
    return QCoreApplication::translate("QEMUImageTool", text);
}


} // namespace

// When no emulator is found there is no tool to look beside, so nothing is returned.
std::optional<QString> locate(const QProcessEnvironment &environment)
{
    const std::optional<QString> emulator = QEMURuntimeResources::locateEmulator(environment);
    if (!emulator)
        return std::nullopt;
    return QEMURuntimeResources::imageToolBeside(*emulator);
}

Task<void> run(QString tool, QStringList arguments, QString failureReason)
{
    // The check happens when the task runs, not when it is created.
    if (tool.isEmpty() || !QFileInfo::exists(tool))
        throw HalvaneError::vmStartupFailed(trQEMUImageTool("The disk image tool is missing from this build."));
    ProcessRequest request;
    request.program = tool;
    request.arguments = std::move(arguments);
    const ProcessResult result = co_await runProcess(std::move(request));
    if (result.failedToStart)
        throw PlatformError(ProcessErrorDomain, int(QProcess::FailedToStart), result.errorString);
    // A crash counts as failure even when its exit code reads 0.
    if (result.crashed || result.exitCode != 0)
        throw HalvaneError::vmStartupFailed(failureReason + QLatin1Char(' ')
                                            + decodeStrictUtf8(result.standardError).value_or(QString()));
}

Task<void> createQcow2(QString tool, QString path, quint64 sizeBytes)
{
    // The size is a plain decimal byte count, such as 10737418240 for 10 GiB; with no unit suffix,
    // qemu-img reads it as bytes.
    QStringList arguments{QStringLiteral("create"), QStringLiteral("-f"), QStringLiteral("qcow2"),
                          path, QString::number(sizeBytes)};
    co_await run(std::move(tool), std::move(arguments), trQEMUImageTool("Could not create the VM disk image."));
}

} // namespace halvane::QEMUImageTool
