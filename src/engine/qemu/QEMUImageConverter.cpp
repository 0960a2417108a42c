#include "engine/qemu/QEMUImageConverter.h"

#include "core/errors/Error.h"
#include "core/process/ProcessRunner.h"
#include "core/text/StrictUtf8.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <memory>

namespace halvane::QEMUImageConverter {

namespace {

QString trQEMUImageConverter(const char *text)
{
    return QCoreApplication::translate("QEMUImageConverter", text);
}

// A report is a few dozen bytes; anything longer without one is noise.
constexpr qsizetype pendingLimit = 256;

} // namespace

std::optional<double> ProgressParser::feed(const QByteArray &piece)
{
    static const QRegularExpression report(QStringLiteral("\\((\\d+(?:\\.\\d+)?)/100%\\)"));
    m_pending.append(piece);
    // Latin-1 keeps every byte, so a multi-byte character cut between pieces cannot hide a
    // report; the pattern itself is plain ASCII.
    const QString text = QString::fromLatin1(m_pending);
    std::optional<double> newest;
    qsizetype consumed = 0;
    QRegularExpressionMatchIterator matches = report.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        consumed = match.capturedEnd();
        bool ok = false;
        const double percent = match.captured(1).toDouble(&ok);
        if (ok)
            newest = std::clamp(percent / 100.0, 0.0, 1.0);
    }
    m_pending.remove(0, consumed);
    if (m_pending.size() > pendingLimit)
        m_pending = m_pending.right(pendingLimit);
    return newest;
}

Task<void> convertToQcow2(QString tool, QString source, QString sourceFormat, QString destination,
                          ProgressHandler progress)
{
    if (tool.isEmpty() || !QFileInfo::exists(tool))
        throw HalvaneError::vmImportFailed(trQEMUImageConverter("The disk image tool is missing from this build."));

    auto parser = std::make_shared<ProgressParser>();
    ProcessRequest request;
    request.program = tool;
    request.arguments = {QStringLiteral("convert"), QStringLiteral("-p"), QStringLiteral("-f"), sourceFormat,
                         QStringLiteral("-O"), QStringLiteral("qcow2"), source, destination};
    // Progress lines are not kept; the limit only bounds what a runaway tool could print.
    request.outputLimit = 1024 * 1024;
    request.onStandardOutput = [parser, progress](const QByteArray &piece) {
        const std::optional<double> fraction = parser->feed(piece);
        if (fraction && progress)
            progress(*fraction);
    };
    // Cancellation ends the tool (through the reaper) and arrives here as CancelledError.
    const ProcessResult result = co_await runProcess(std::move(request));

    if (result.failedToStart)
        throw PlatformError(QEMUImageTool::ProcessErrorDomain, int(QProcess::FailedToStart), result.errorString);
    // Only signals this code sends count as cancellation; a crash or an out-of-memory kill is
    // a failed conversion.
    if (result.crashed)
        throw HalvaneError::vmImportFailed(trQEMUImageConverter("The disk conversion ended by signal %1.").arg(result.exitCode));
    if (result.exitCode != 0) {
        QString message = decodeStrictUtf8(result.standardError).value_or(QString()).trimmed();
        if (message.isEmpty())
            message = trQEMUImageConverter("The disk conversion exited with status %1.").arg(result.exitCode);
        throw HalvaneError::vmImportFailed(message);
    }
}

} // namespace halvane::QEMUImageConverter
