#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "services/backup/ParallelsVMPackage.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class HostSystem;
class ModelContext;
class SettingsService;
class VMRecord;

class ParallelsImportServiceProtocol
{
public:
    // Receives fractions from 0 to 1 on the thread that reads the disk tool's output.
    using ProgressHandler = std::function<void(double fraction)>;

    virtual ~ParallelsImportServiceProtocol() = default;
    virtual Task<std::shared_ptr<VMRecord>> importVMTracked(ParallelsVMPackage package, QString name,
                                                            ModelContext *modelContext, ProgressHandler progress) = 0;
};

// Turns an inspected Parallels Desktop Windows VM into a Windows VM of ours: its system disk
// converted to qcow2 by qemu-img, a fresh configuration and a new record. The package is only
// read. The bundle is assembled in a hidden staging folder of the storage folder ("." + name
// + ".importing-" + eight hexadecimal digits) and moved into place with one rename; a failed
// import leaves neither a bundle nor a record (a crash leaves the staging folder to the sweep
// at the next start). Lives on the GUI thread; keeps no state between imports.
class ParallelsImportService final : public QObject, public ParallelsImportServiceProtocol
{
    Q_OBJECT

public:
    static inline const QString LogCategory = QStringLiteral("ParallelsImport");
    static constexpr quint64 SpaceMargin = 1024ULL * 1024 * 1024;
    static constexpr int MinimumMemoryMB = 256;
    static constexpr int MaximumMemoryMB = 16777216;

    // The QEMU components, located afresh for every import.
    using ResourcesProvider = std::function<std::optional<QEMURuntimeResources>()>;
    // Bytes available on the volume of a path, or nothing when it cannot be told.
    using CapacityFunction = std::function<std::optional<qint64>(const QString &)>;

    // `settingsService` must outlive the service. Empty functions take the real ones; a null
    // `host` takes HostSystem::current() at each import.
    explicit ParallelsImportService(SettingsService &settingsService, ResourcesProvider qemuResources = {},
                                    CapacityFunction availableCapacity = {}, Clock &clock = Clock::system(),
                                    std::shared_ptr<const HostSystem> host = nullptr, QObject *parent = nullptr);

    // The new record, inserted into `modelContext` and saved. `name` is trimmed first.
    // Refused before anything is written: Windows guests unavailable here (vmImportFailed with
    // the reason), an invalid name (its VMNameRules error), a name a record or a storage entry
    // already has (vmNameCollision), too little space for the image's allocated size plus
    // 1 GiB (diskSpaceInsufficient). Conversion and bundle failures: CancelledError and
    // HalvaneError unchanged, others as vmImportFailed; a failed save is vmImportFailed with
    // the store's reason, and the bundle and record are removed again.
    Task<std::shared_ptr<VMRecord>> importVMTracked(ParallelsVMPackage package, QString name,
                                                    ModelContext *modelContext, ProgressHandler progress) override;

    // The package's name when no VM has it, else the name with " (Parallels)", else that with
    // " 2", " 3", … Exact comparison.
    static QString suggestedName(const ParallelsVMPackage &package, const QSet<QString> &existingNames);

private:
    SettingsService *m_settingsService;
    ResourcesProvider m_qemuResources;
    CapacityFunction m_availableCapacity;
    Clock *m_clock;
    std::shared_ptr<const HostSystem> m_host;
    Logger m_logger;
};

} // namespace halvane
