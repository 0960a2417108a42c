#pragma once

#include "core/logging/Logger.h"
#include "engine/qemu/QCOW2ChainToolProtocol.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QStringList>

#include <functional>
#include <optional>

namespace halvane {

// Runs qemu-img once per operation for the qcow2 snapshot chain. Stateless: copies may be used
// from several threads at once; nothing keeps two operations on one image apart.
//
// Errors: HalvaneError::vmSnapshotFailed "The disk image tool is missing from this build." when
// no file is at imageTool() at call time (nothing is started); PlatformError (domain
// QEMUImageTool::ProcessErrorDomain) when the tool cannot be started; vmSnapshotFailed
// "The disk image tool failed: " + the trimmed standard error for any other ending than exit
// status 0, after one error log line naming the subcommand. Nothing is retried or undone.
class QEMUImageChainTool final : public QCOW2ChainToolProtocol
{
public:
    static inline const QString LogCategory = QStringLiteral("QCOW2ChainTool");

    explicit QEMUImageChainTool(QString imageTool);

    // A tool over the qemu-img that QEMUImageTool::locate finds, when a file exists there.
    static std::optional<QEMUImageChainTool>
    locate(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

    const QString &imageTool() const { return m_imageTool; }
    const Logger &logger() const { return m_logger; }

    // What "qemu-img info --output=json" reports that the chain needs.
    struct ImageInfo
    {
        std::optional<QString> backingPath; // "backing-filename" when it is a string
        std::optional<quint64> virtualSize; // "virtual-size" when it is a whole number
    };
    // Throws vmSnapshotFailed "Could not read the disk image layout." unless `json` is a JSON
    // object.
    static ImageInfo parseImageInfo(const QByteArray &json);

    // The argument vectors, one per operation (without a target "-b" takes an empty
    // argument and no "-F" pair follows).
    static QStringList infoArguments(const QString &image);
    static QStringList createOverlayArguments(const QString &overlay, const QString &backingPath);
    static QStringList createOverlayWithoutOpeningBackingArguments(const QString &overlay,
                                                                   const QString &backingPath,
                                                                   quint64 virtualSize);
    static QStringList retargetArguments(const QString &image, const std::optional<QString> &backingPath);
    static QStringList rebaseArguments(const QString &image, const std::optional<QString> &backingPath);
    static QStringList commitArguments(const QString &overlay);
    static QStringList resizeArguments(const QString &image, quint64 size);

    // What "qemu-img info" reports of one image opened alone, as a given format.
    struct ImageDetails
    {
        QString format;                         // "format": how the tool opened it
        std::optional<quint64> virtualSize;     // "virtual-size"
        std::optional<QString> backingPath;     // "backing-filename", as stored in the header
        std::optional<QString> fullBackingPath; // "full-backing-filename", as the tool resolved it
        std::optional<QString> backingFormat;   // "backing-filename-format", declared in the header
        std::optional<QString> dataFile;        // an external qcow2 data file

        bool operator==(const ImageDetails &) const = default;
    };
    // Throws vmSnapshotFailed "Could not read the disk image layout." unless `json` is a JSON
    // object; members of another type than expected count as absent.
    static ImageDetails parseImageDetails(const QByteArray &json);
    // "info -U --output=json -f FORMAT IMAGE": the format is given, so nothing is probed, and
    // the backing file is never opened.
    static QStringList detailsArguments(const QString &image, const QString &format);
    ImageDetails details(const QString &image, const QString &format) const;

    // The operations of a chain whose backing images are not all qcow2 (a raw base under qcow2
    // overlays): the backing image's format is named. With `virtualSize` the backing image is
    // not opened ("-u").
    void createOverlay(const QString &overlay, const QString &backingPath, const QString &backingFormat,
                       std::optional<quint64> virtualSize) const;
    void retargetBackingUnsafe(const QString &image, const QString &backingPath, const QString &backingFormat) const;
    // A new, empty standalone qcow2 image of `virtualSize` bytes.
    void createImage(const QString &image, quint64 virtualSize) const;
    void rebase(const QString &image, const QString &backingPath, const QString &backingFormat) const;
    // "check -f FORMAT IMAGE". Leaked clusters (which only waste space) pass; corruption and a
    // check that cannot complete throw vmSnapshotFailed "The disk image tool failed: …" with
    // the tool's report.
    void check(const QString &image, const QString &format) const;
    // Whether the two images present the same content to a guest ("compare"; an image shorter
    // than the other compares as if padded with zeros). A failed comparison throws.
    bool compare(const QString &first, const QString &firstFormat, const QString &second,
                 const QString &secondFormat) const;
    using Progress = std::function<void(double)>; // fractions from 0 to 1
    using IsCancelled = std::function<bool()>;
    // "convert -p -f SOURCE_FORMAT -O FORMAT SOURCE DESTINATION": a standalone copy of what the
    // source (with its backing chain) presents, holes kept as unallocated space. Polls
    // `isCancelled` every 100 ms and then ends the tool and throws CancelledError; a partial
    // destination is the caller's to remove.
    void convert(const QString &source, const QString &sourceFormat, const QString &destination,
                 const QString &destinationFormat, const Progress &progress, const IsCancelled &isCancelled) const;
    // "measure --output=json -f FORMAT -O OUTPUT_FORMAT IMAGE": the bytes a standalone copy in
    // the output format would take ("required").
    qint64 measure(const QString &image, const QString &format, const QString &outputFormat) const;
    // Throws vmSnapshotFailed "Could not read the disk image layout." unless `json` is an object
    // with a whole number "required".
    static qint64 parseMeasurement(const QByteArray &json);
    // Whether the tool starts and answers "--version"; false without throwing otherwise.
    bool answers() const;

    std::optional<QString> backingPath(const QString &image) const override;
    quint64 virtualSize(const QString &image) const override;
    void createOverlay(const QString &overlay, const QString &backingPath) const override;
    void createOverlayWithoutOpeningBacking(const QString &overlay, const QString &backingPath,
                                            quint64 virtualSize) const override;
    void retargetBackingUnsafe(const QString &image, const std::optional<QString> &backingPath) const override;
    void rebase(const QString &image, const std::optional<QString> &backingPath) const override;
    void commit(const QString &overlay) const override;
    void resize(const QString &image, quint64 size) const override;

private:
    // Runs the tool to its end and gives its standard output; an exit status outside
    // `accepted` throws. The status goes to `exitCode` when given.
    QByteArray run(const QStringList &arguments, const QList<int> &accepted = {0}, int *exitCode = nullptr) const;
    ImageInfo info(const QString &image) const;

    QString m_imageTool;
    Logger m_logger{LogCategory};
};

} // namespace halvane
