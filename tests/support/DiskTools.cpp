#include "support/DiskTools.h"

#include "core/process/ProcessRunner.h"
#include "support/TestSupport.h"

#include <QStandardPaths>

namespace halvane::test {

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
    const ProcessResult result = runTask(runProcess(request), std::chrono::seconds(60));
    if (!result.succeeded())
        return name + QStringLiteral(" failed: ") + QString::fromUtf8(result.standardError);
    return {};
}

} // namespace halvane::test
