#pragma once

#include "core/async/Task.h"
#include "services/app/StorageUsageService.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace halvane {

class FileRevealing;
class LongOperationRegistry;

// The "Storage Usage" section of the General tab: what the VMs and the download cache take in
// the storage folder, the space left and the largest VMs, and the clearing of the cache, which
// is refused while a VM still needs an installer in it or a long operation runs. Only the
// newest measurement is shown: a late result of an older one is dropped. GUI thread only.
class StorageUsageSectionModel final : public QObject
{
    Q_OBJECT

public:
    // One live VM record as the section needs it.
    struct VM
    {
        QString name;
        QString vmPath;
        std::optional<QString> pendingInstallerImagePath;
    };
    // The live records of the library store, in query order.
    using VMListing = std::function<QList<VM>()>;

    // `service`, `operations` and `revealer` must outlive the model.
    StorageUsageSectionModel(QString storagePath, VMListing listing, StorageUsageServiceProtocol &service,
                             LongOperationRegistry &operations, FileRevealing &revealer,
                             QObject *parent = nullptr);

    QString storagePath() const { return m_storagePath; }
    // Measures the new folder at once.
    void setStoragePath(const QString &path);

    const std::optional<StorageUsageSnapshot> &snapshot() const { return m_snapshot; }
    bool isLoading() const { return m_isLoading; }
    bool isClearing() const { return m_isClearing; }
    std::optional<QString> notice() const { return m_notice; }
    bool hasPendingInstallerInCache() const;
    bool canClearCache() const;

    // Measures and shows the result unless a newer measurement started meanwhile.
    Task<void> refresh();
    // After the user confirmed: applies the guards, clears, words the outcome and measures.
    Task<void> clearCache();
    void showInFileManager();

    static QString pendingInstallerText();
    static QString busyNotice();
    static QString nothingClearedNotice();
    static QString freedNotice(qint64 bytes);

Q_SIGNALS:
    void changed();

private:
    static Task<void> measure(QPointer<StorageUsageSectionModel> self, StorageUsageServiceProtocol *service,
                              QString path, QList<StorageUsageServiceProtocol::VMInput> inputs,
                              quint64 generation);
    static Task<void> clear(QPointer<StorageUsageSectionModel> self, StorageUsageServiceProtocol *service,
                            QString path);

    QString m_storagePath;
    VMListing m_listing;
    StorageUsageServiceProtocol &m_service;
    LongOperationRegistry &m_operations;
    FileRevealing &m_revealer;
    std::optional<StorageUsageSnapshot> m_snapshot;
    bool m_isLoading = false;
    bool m_isClearing = false;
    std::optional<QString> m_notice;
    quint64 m_generation = 0;
};

} // namespace halvane
