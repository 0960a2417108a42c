#pragma once

#include "core/logging/Logger.h"
#include "engine/qemu/QCOW2ChainToolProtocol.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QStringList>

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
    // Runs the tool to its end and gives its standard output.
    QByteArray run(const QStringList &arguments) const;
    ImageInfo info(const QString &image) const;

    QString m_imageTool;
    Logger m_logger{LogCategory};
};

} // namespace halvane
