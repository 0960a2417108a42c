#include "engine/qemu/QEMUImageChainTool.h"

#include "core/json/JsonParser.h"
#include "core/text/StrictUtf8.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

namespace halvane {

namespace {

QString trQEMUImageChainTool(const char *text)
{
    return QCoreApplication::translate("QEMUImageChainTool", text);
}

HalvaneError layoutUnreadable()
{
    return HalvaneError::vmSnapshotFailed(trQEMUImageChainTool("Could not read the disk image layout."));
}

const QString qcow2 = QStringLiteral("qcow2");

// Debian's qemu-img names the backing format with "-F"; it rejects "-B" and refuses "-b"
// without a format, since probing a backing file's format is unsafe.
QStringList withBacking(QStringList arguments, const std::optional<QString> &backingPath)
{
    arguments << QStringLiteral("-b") << backingPath.value_or(QString());
    if (backingPath)
        arguments << QStringLiteral("-F") << qcow2;
    return arguments;
}

} // namespace

QEMUImageChainTool::QEMUImageChainTool(QString imageTool) : m_imageTool(std::move(imageTool)) {}

std::optional<QEMUImageChainTool> QEMUImageChainTool::locate(const QProcessEnvironment &environment)
{
    const std::optional<QString> tool = QEMUImageTool::locate(environment);
    if (!tool || !QFileInfo::exists(*tool))
        return std::nullopt;
    return QEMUImageChainTool(*tool);
}

QEMUImageChainTool::ImageInfo QEMUImageChainTool::parseImageInfo(const QByteArray &json)
{
    JsonValue document;
    try {
        document = parseJson(json);
    } catch (const JsonParseError &) {
        throw layoutUnreadable();
    }
    if (!document.isObject())
        throw layoutUnreadable();
    ImageInfo info;
    if (const JsonValue *backing = document.find(QStringLiteral("backing-filename")))
        info.backingPath = backing->toString();
    if (const JsonValue *size = document.find(QStringLiteral("virtual-size")))
        info.virtualSize = size->toUInt64();
    return info;
}

QStringList QEMUImageChainTool::infoArguments(const QString &image)
{
    return {QStringLiteral("info"), QStringLiteral("-U"), QStringLiteral("--output=json"), image};
}

QStringList QEMUImageChainTool::createOverlayArguments(const QString &overlay, const QString &backingPath)
{
    return withBacking({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"), qcow2},
                       backingPath)
           << overlay;
}

QStringList QEMUImageChainTool::createOverlayWithoutOpeningBackingArguments(const QString &overlay,
                                                                            const QString &backingPath,
                                                                            quint64 virtualSize)
{
    return withBacking({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-u"),
                        QStringLiteral("-f"), qcow2},
                       backingPath)
           << overlay << QString::number(virtualSize);
}

QStringList QEMUImageChainTool::retargetArguments(const QString &image, const std::optional<QString> &backingPath)
{
    return withBacking({QStringLiteral("rebase"), QStringLiteral("-q"), QStringLiteral("-u"),
                        QStringLiteral("-f"), qcow2},
                       backingPath)
           << image;
}

QStringList QEMUImageChainTool::rebaseArguments(const QString &image, const std::optional<QString> &backingPath)
{
    return withBacking({QStringLiteral("rebase"), QStringLiteral("-q"), QStringLiteral("-f"), qcow2},
                       backingPath)
           << image;
}

QStringList QEMUImageChainTool::commitArguments(const QString &overlay)
{
    return {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-f"), qcow2, overlay};
}

QStringList QEMUImageChainTool::resizeArguments(const QString &image, quint64 size)
{
    return {QStringLiteral("resize"), QStringLiteral("-q"), QStringLiteral("-f"), qcow2, image,
            QString::number(size)};
}

QByteArray QEMUImageChainTool::run(const QStringList &arguments) const
{
    if (m_imageTool.isEmpty() || !QFileInfo::exists(m_imageTool))
        throw HalvaneError::vmSnapshotFailed(trQEMUImageChainTool("The disk image tool is missing from this build."));

    // Blocking by contract: the chain operations run on worker threads without an event loop,
    // where QProcess's own waits are the way to run a child to its end.
    QProcess process;
    process.setProgram(m_imageTool);
    process.setArguments(arguments);
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(-1))
        throw PlatformError(QEMUImageTool::ProcessErrorDomain, int(QProcess::FailedToStart),
                            process.errorString());
    process.waitForFinished(-1);
    const QByteArray output = process.readAllStandardOutput();
    const QByteArray errorOutput = process.readAllStandardError();

    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString reason = decodeStrictUtf8(errorOutput).value_or(QString()).trimmed();
        m_logger.error(QStringLiteral("qemu-img %1 failed: %2")
                           .arg(arguments.value(0), reason));
        throw HalvaneError::vmSnapshotFailed(trQEMUImageChainTool("The disk image tool failed: %1").arg(reason));
    }
    return output;
}

QEMUImageChainTool::ImageInfo QEMUImageChainTool::info(const QString &image) const
{
    return parseImageInfo(run(infoArguments(image)));
}

std::optional<QString> QEMUImageChainTool::backingPath(const QString &image) const
{
    return info(image).backingPath;
}

quint64 QEMUImageChainTool::virtualSize(const QString &image) const
{
    const std::optional<quint64> size = info(image).virtualSize;
    if (!size)
        throw layoutUnreadable();
    return *size;
}

void QEMUImageChainTool::createOverlay(const QString &overlay, const QString &backingPath) const
{
    run(createOverlayArguments(overlay, backingPath));
}

void QEMUImageChainTool::createOverlayWithoutOpeningBacking(const QString &overlay,
                                                            const QString &backingPath,
                                                            quint64 virtualSize) const
{
    run(createOverlayWithoutOpeningBackingArguments(overlay, backingPath, virtualSize));
}

void QEMUImageChainTool::retargetBackingUnsafe(const QString &image,
                                               const std::optional<QString> &backingPath) const
{
    run(retargetArguments(image, backingPath));
}

void QEMUImageChainTool::rebase(const QString &image, const std::optional<QString> &backingPath) const
{
    m_logger.info(QStringLiteral("Rebasing %1 onto %2")
                      .arg(QFileInfo(image).fileName(), backingPath.value_or(QStringLiteral("(none)"))));
    run(rebaseArguments(image, backingPath));
}

void QEMUImageChainTool::commit(const QString &overlay) const
{
    m_logger.info(QStringLiteral("Committing %1 into its backing file").arg(QFileInfo(overlay).fileName()));
    run(commitArguments(overlay));
}

void QEMUImageChainTool::resize(const QString &image, quint64 size) const
{
    m_logger.info(QStringLiteral("Resizing %1 to %2 bytes").arg(QFileInfo(image).fileName()).arg(size));
    run(resizeArguments(image, size));
}

} // namespace halvane
