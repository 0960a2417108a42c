/*
 * Drives the qemu-img program to inspect and change chains of qcow2 disk images: it reads layout
 * JSON, creates overlays on backing files, rebases, commits, resizes, checks, compares, converts
 * and measures. Static functions build the argument lists, so they can be checked without running
 * anything. Most operations go through run(), which blocks until qemu-img exits, accepts only the
 * listed exit codes and turns any other outcome into a snapshot failure that carries qemu-img's
 * error text. convert() runs its own polling loop for progress and cancellation, and answers()
 * runs a short, time-limited version check.
 */
#include "engine/qemu/QEMUImageChainTool.h"

#include "core/errors/Error.h"
#include "core/json/JsonParser.h"
#include "core/text/StrictUtf8.h"
#include "engine/qemu/QEMUImageConverter.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <limits>

namespace halvane {

namespace {

// The translation context is the class name, so these strings appear under QEMUImageChainTool in
// translation files.
QString trQEMUImageChainTool(const char *text)
{
    return QCoreApplication::translate("QEMUImageChainTool", text);
}

HalvaneError layoutUnreadable()
{
    // Shared by every JSON parse path, so a malformed document and a top-level value that is not
    // an object are reported the same way.
    return HalvaneError::vmSnapshotFailed(trQEMUImageChainTool("Could not read the disk image layout."));
}

// The format of every image this tool creates, rebases, commits or resizes; only the source and
// destination formats of details, check, compare, convert and measure, and the backing format of
// two overloads, come from the caller.
const QString qcow2 = QStringLiteral("qcow2");

// Debian's qemu-img names the backing format with "-F"; it rejects "-B" and refuses "-b"
// without a format, since probing a backing file's format is unsafe.
QStringList withBacking(QStringList arguments, const std::optional<QString> &backingPath)
{
    // With no path, "-b" gets an empty argument, which for rebase removes the backing reference,
    // and "-F" is added only when there is a path; the path "b.qcow2" appends {"-b", "b.qcow2",
    // "-F", "qcow2"}.
    arguments << QStringLiteral("-b") << backingPath.value_or(QString());
    if (backingPath)
        arguments << QStringLiteral("-F") << qcow2;
    return arguments;
}

} // namespace

// An empty path is accepted here; run() and convert() check the path before each use.
QEMUImageChainTool::QEMUImageChainTool(QString imageTool) : m_imageTool(std::move(imageTool)) {}

std::optional<QEMUImageChainTool> QEMUImageChainTool::locate(const QProcessEnvironment &environment)
{
    // Returns nothing both when the tool cannot be found and when the found path does not exist on
    // disk.
    const std::optional<QString> tool = QEMUImageTool::locate(environment);
    if (!tool || !QFileInfo::exists(*tool))
        return std::nullopt;
    return QEMUImageChainTool(*tool);
}

QEMUImageChainTool::ImageInfo QEMUImageChainTool::parseImageInfo(const QByteArray &json)
{
    JsonValue document;
    try {
        // parseJson's own error is replaced, so callers see a snapshot failure rather than a JSON
        // error.
        document = parseJson(json);
    } catch (const JsonParseError &) {
        throw layoutUnreadable();
    }
    if (!document.isObject())
        throw layoutUnreadable();
    ImageInfo info;
    // Both keys are optional; an absent key leaves its field unset, which virtualSize() rejects
    // and backingPath() passes on.
    if (const JsonValue *backing = document.find(QStringLiteral("backing-filename")))
        info.backingPath = backing->toString();
    if (const JsonValue *size = document.find(QStringLiteral("virtual-size")))
        info.virtualSize = size->toUInt64();
    return info;
}

QEMUImageChainTool::ImageDetails QEMUImageChainTool::parseImageDetails(const QByteArray &json)
{
    JsonValue document;
    try {
        document = parseJson(json);
    } catch (const JsonParseError &) {
        throw layoutUnreadable();
    }
    if (!document.isObject())
        throw layoutUnreadable();
    // Looks up a top-level string; an absent key gives nullopt.
    const auto text = [&document](const char *key) -> std::optional<QString> {
        const JsonValue *value = document.find(QString::fromLatin1(key));
        return value ? value->toString() : std::nullopt;
    };
    ImageDetails details;
    // A missing format becomes an empty string, not an error.
    details.format = text("format").value_or(QString());
    if (const JsonValue *size = document.find(QStringLiteral("virtual-size")))
        details.virtualSize = size->toUInt64();
    details.backingPath = text("backing-filename");
    // The backing path as written in the image and the path qemu-img reports as the full one are
    // kept separately, since the written one can be relative.
    details.fullBackingPath = text("full-backing-filename");
    details.backingFormat = text("backing-filename-format");
    // An external data file sits two levels down, under format-specific.data; if any level is
    // missing, dataFile stays unset.
    if (const JsonValue *specific = document.find(QStringLiteral("format-specific"))) {
        if (const JsonValue *data = specific->find(QStringLiteral("data"))) {
            if (const JsonValue *dataFile = data->find(QStringLiteral("data-file")))
                details.dataFile = dataFile->toString();
        }
    }
    return details;
}

QStringList QEMUImageChainTool::detailsArguments(const QString &image, const QString &format)
{
    // -U (force share) lets info read an image that another process holds locked, and -f names the
    // format so qemu-img does not probe it.
    return {QStringLiteral("info"), QStringLiteral("-U"), QStringLiteral("--output=json"), QStringLiteral("-f"),
            format, image};
}

QStringList QEMUImageChainTool::infoArguments(const QString &image)
{
    // Without -f, qemu-img detects the format itself.
    return {QStringLiteral("info"), QStringLiteral("-U"), QStringLiteral("--output=json"), image};
}

QStringList QEMUImageChainTool::createOverlayArguments(const QString &overlay, const QString &backingPath)
{
    // The overlay "o.qcow2" on "b.qcow2" gives: create -q -f qcow2 -b b.qcow2 -F qcow2 o.qcow2.
    return withBacking({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"), qcow2},
                       backingPath)
           << overlay;
}

QStringList QEMUImageChainTool::createOverlayWithoutOpeningBackingArguments(const QString &overlay,
                                                                            const QString &backingPath,
                                                                            quint64 virtualSize)
{
    // -u stops qemu-img from opening the backing file, so it cannot read the size from there; the
    // size must follow the overlay path.
    return withBacking({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-u"),
                        QStringLiteral("-f"), qcow2},
                       backingPath)
           << overlay << QString::number(virtualSize);
}

QStringList QEMUImageChainTool::retargetArguments(const QString &image, const std::optional<QString> &backingPath)
{
    // rebase -u rewrites only the backing reference and copies no data, so the new backing file
    // must already hold the same guest-visible contents as the old one.
    return withBacking({QStringLiteral("rebase"), QStringLiteral("-q"), QStringLiteral("-u"),
                        QStringLiteral("-f"), qcow2},
                       backingPath)
           << image;
}

QStringList QEMUImageChainTool::rebaseArguments(const QString &image, const std::optional<QString> &backingPath)
{
    // Without -u, rebase reads both the old and the new backing chain and copies any differing
    // data into the image, so both chains must be readable.
    return withBacking({QStringLiteral("rebase"), QStringLiteral("-q"), QStringLiteral("-f"), qcow2},
                       backingPath)
           << image;
}

QStringList QEMUImageChainTool::commitArguments(const QString &overlay)
{
    // Writes the overlay's data into its backing file.
    return {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-f"), qcow2, overlay};
}

QStringList QEMUImageChainTool::resizeArguments(const QString &image, quint64 size)
{
    // The size is in bytes, written as a plain decimal number.
    return {QStringLiteral("resize"), QStringLiteral("-q"), QStringLiteral("-f"), qcow2, image,
            QString::number(size)};
}

QByteArray QEMUImageChainTool::run(const QStringList &arguments, const QList<int> &accepted, int *exitCode) const
{
    // Checked on every call, because the path is fixed at construction and the file can disappear
    // later.
    if (m_imageTool.isEmpty() || !QFileInfo::exists(m_imageTool))
        throw HalvaneError::vmSnapshotFailed(trQEMUImageChainTool("The disk image tool is missing from this build."));

    // Blocking by contract: the chain operations run on worker threads without an event loop,
    // where QProcess's own waits are the way to run a child to its end.
    QProcess process;
    process.setProgram(m_imageTool);
    process.setArguments(arguments);
    // ReadOnly: nothing is written to the child's standard input.
    process.start(QIODevice::ReadOnly);
    // No time limit: the calling thread waits for as long as qemu-img takes to start and run.
    if (!process.waitForStarted(-1))
        throw PlatformError(QEMUImageTool::ProcessErrorDomain, int(QProcess::FailedToStart),
                            process.errorString());
    process.waitForFinished(-1);
    // Both streams are read only after the child exits; QProcess buffers them until then.
    const QByteArray output = process.readAllStandardOutput();
    const QByteArray errorOutput = process.readAllStandardError();

    // Written before the success check, so the caller's variable holds the code even when run()
    // then throws.
    if (exitCode)
        *exitCode = process.exitCode();
    // A crash fails even if its code would be in accepted.
    if (process.exitStatus() != QProcess::NormalExit || !accepted.contains(process.exitCode())) {
        // Error text that is not valid UTF-8 becomes an empty reason.
        const QString reason = decodeStrictUtf8(errorOutput).value_or(QString()).trimmed();
        // arguments.value(0) is the subcommand, or an empty string for an empty list.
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

QEMUImageChainTool::ImageDetails QEMUImageChainTool::details(const QString &image, const QString &format) const
{
    return parseImageDetails(run(detailsArguments(image, format)));
}

void QEMUImageChainTool::createOverlay(const QString &overlay, const QString &backingPath,
                                       const QString &backingFormat, std::optional<quint64> virtualSize) const
{
    QStringList arguments{QStringLiteral("create"), QStringLiteral("-q")};
    if (virtualSize)
        arguments << QStringLiteral("-u");
    arguments << QStringLiteral("-f") << qcow2 << QStringLiteral("-b") << backingPath << QStringLiteral("-F")
              << backingFormat << overlay;
    if (virtualSize)
        arguments << QString::number(*virtualSize);
    run(arguments);
}

void QEMUImageChainTool::createImage(const QString &image, quint64 virtualSize) const
{
    // A standalone qcow2 image with no backing file.
    run({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"), qcow2, image,
         QString::number(virtualSize)});
}

void QEMUImageChainTool::retargetBackingUnsafe(const QString &image, const QString &backingPath,
                                               const QString &backingFormat) const
{
    // Unlike the overload that takes an optional path, this one needs a path and takes the backing
    // format from the caller.
    run({QStringLiteral("rebase"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("-f"), qcow2,
         QStringLiteral("-b"), backingPath, QStringLiteral("-F"), backingFormat, image});
}

void QEMUImageChainTool::rebase(const QString &image, const QString &backingPath, const QString &backingFormat) const
{
    m_logger.info(QStringLiteral("Rebasing %1 onto %2").arg(QFileInfo(image).fileName(), backingPath));
    run({QStringLiteral("rebase"), QStringLiteral("-q"), QStringLiteral("-f"), qcow2, QStringLiteral("-b"),
         backingPath, QStringLiteral("-F"), backingFormat, image});
}

void QEMUImageChainTool::check(const QString &image, const QString &format) const
{
    // 0: clean; 3: leaked clusters only, which waste space but lose nothing; 2: corrupted,
    // reported on standard output.
    int status = 0;
    // Codes 2 and 3 are accepted, so run() does not throw for them; status tells them apart, and
    // code 3 passes silently.
    const QByteArray report =
        run({QStringLiteral("check"), QStringLiteral("-f"), format, image}, {0, 2, 3}, &status);
    if (status == 2) {
        // check reports corruption on standard output rather than standard error, so that report
        // becomes the reason.
        const QString reason = decodeStrictUtf8(report).value_or(QString()).trimmed();
        m_logger.error(QStringLiteral("qemu-img check found damage in %1: %2").arg(QFileInfo(image).fileName(), reason));
        throw HalvaneError::vmSnapshotFailed(trQEMUImageChainTool("The disk image tool failed: %1").arg(reason));
    }
}

bool QEMUImageChainTool::compare(const QString &first, const QString &firstFormat, const QString &second,
                                 const QString &secondFormat) const
{
    int status = 0;
    // With -q, compare answers only through its exit code: 0 for identical contents, 1 for a
    // difference; any other code makes run() throw.
    run({QStringLiteral("compare"), QStringLiteral("-q"), QStringLiteral("-f"), firstFormat, QStringLiteral("-F"),
         secondFormat, first, second},
        {0, 1}, &status);
    return status == 0;
}

void QEMUImageChainTool::convert(const QString &source, const QString &sourceFormat, const QString &destination,
                                 const QString &destinationFormat, const Progress &progress,
                                 const IsCancelled &isCancelled) const
{
    if (m_imageTool.isEmpty() || !QFileInfo::exists(m_imageTool))
        throw HalvaneError::vmSnapshotFailed(trQEMUImageChainTool("The disk image tool is missing from this build."));
    QProcess process;
    process.setProgram(m_imageTool);
    // -p makes qemu-img print progress on standard output, which the parser reads.
    process.setArguments({QStringLiteral("convert"), QStringLiteral("-p"), QStringLiteral("-f"), sourceFormat,
                          QStringLiteral("-O"), destinationFormat, source, destination});
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(-1))
        throw PlatformError(QEMUImageTool::ProcessErrorDomain, int(QProcess::FailedToStart), process.errorString());
    QEMUImageConverter::ProgressParser parser;
    bool cancelled = false;
    // Polled rather than waited for: the caller's cancellation has no signal to wake this
    // thread.
    while (process.state() != QProcess::NotRunning) {
        // Waits at most 100 ms for output, so a cancellation is noticed within about that time
        // even while qemu-img prints nothing.
        process.waitForReadyRead(100);
        // feed() gets whatever has arrived, possibly a partial line; progress is reported only
        // when the parser yields a fraction, clamped to 0..1.
        if (const std::optional<double> fraction = parser.feed(process.readAllStandardOutput()); fraction && progress)
            progress(std::clamp(*fraction, 0.0, 1.0));
        // The cancelled flag limits kill() to a single call while the loop waits for the killed
        // process to stop.
        if (!cancelled && isCancelled && isCancelled()) {
            cancelled = true;
            process.kill();
        }
    }
    process.waitForFinished(-1);
    // A cancellation asked for after qemu-img finished on its own still throws CancelledError,
    // even when the conversion succeeded.
    if (cancelled || (isCancelled && isCancelled()))
        throw CancelledError();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // Standard error is not drained during the loop, so all of it is still buffered here.
        const QString reason = decodeStrictUtf8(process.readAllStandardError()).value_or(QString()).trimmed();
        m_logger.error(QStringLiteral("qemu-img convert failed: %1").arg(reason));
        throw HalvaneError::vmSnapshotFailed(trQEMUImageChainTool("The disk image tool failed: %1").arg(reason));
    }
}

qint64 QEMUImageChainTool::parseMeasurement(const QByteArray &json)
{
    JsonValue document;
    try {
        document = parseJson(json);
    } catch (const JsonParseError &) {
        throw layoutUnreadable();
    }
    // Only the top-level "required" byte count is used; a document that is not an object, a
    // missing key or a value that is not an unsigned integer all throw.
    const JsonValue *required = document.isObject() ? document.find(QStringLiteral("required")) : nullptr;
    const std::optional<quint64> bytes = required ? required->toUInt64() : std::nullopt;
    // Rejects counts above the qint64 maximum, so the cast below keeps the value unchanged.
    if (!bytes || *bytes > quint64(std::numeric_limits<qint64>::max()))
        throw layoutUnreadable();
    return qint64(*bytes);
}

qint64 QEMUImageChainTool::measure(const QString &image, const QString &format, const QString &outputFormat) const
{
    // The bytes the image would need if it were converted to outputFormat.
    return parseMeasurement(run({QStringLiteral("measure"), QStringLiteral("--output=json"), QStringLiteral("-f"),
                                 format, QStringLiteral("-O"), outputFormat, image}));
}

bool QEMUImageChainTool::answers() const
{
    // A path that is not executable is refused without starting a process.
    if (m_imageTool.isEmpty() || !QFileInfo(m_imageTool).isExecutable())
        return false;
    QProcess process;
    process.setProgram(m_imageTool);
    process.setArguments({QStringLiteral("--version")});
    process.start(QIODevice::ReadOnly);
    // Allows 10 s each to start and to finish; on a timeout the child is killed and given 1 s to
    // exit.
    if (!process.waitForStarted(10000) || !process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    // The version text must name qemu-img, so another program at that path that merely exits with
    // 0 is refused.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0
           && process.readAllStandardOutput().contains("qemu-img");
}

std::optional<QString> QEMUImageChainTool::backingPath(const QString &image) const
{
    // Unset when the info JSON has no backing-filename key.
    return info(image).backingPath;
}

quint64 QEMUImageChainTool::virtualSize(const QString &image) const
{
    // A missing virtual-size is a layout error here, although info() accepts it.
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
    // A nullopt backingPath gives an empty -b, which removes the backing reference.
    run(retargetArguments(image, backingPath));
}

void QEMUImageChainTool::rebase(const QString &image, const std::optional<QString> &backingPath) const
{
    // "(none)" in the log marks a rebase that removes the backing file.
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
