#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "models/VMConfiguration.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

namespace halvane {

class ModelContext;
class VMRecord;

// What the sandbox service needs of the VM service: its list of records, cloning, changing a
// stopped VM's configuration and deleting a VM. The VM service implements it.
class EphemeralSandboxHosting
{
public:
    virtual ~EphemeralSandboxHosting() = default;

    // The current records in library order.
    virtual QList<std::shared_ptr<VMRecord>> vms() const = 0;
    // A shut-down VM copied under a new name with a new identity, recorded and saved.
    virtual Task<std::shared_ptr<VMRecord>> cloneVM(std::shared_ptr<VMRecord> vm, QString newName) = 0;
    // Applies the request's set fields to the VM's configuration and record.
    virtual Task<void> updateVMConfiguration(std::shared_ptr<VMRecord> vm, VMConfiguration configuration) = 0;
    // Erases the bundle (`permanently`) or moves it to the Trash, and removes the records.
    virtual Task<void> deleteVM(std::shared_ptr<VMRecord> vm, bool permanently) = 0;
};

// Disposable clones of a VM that carry an expiry.
class EphemeralSandboxServicing
{
public:
    virtual ~EphemeralSandboxServicing() = default;

    virtual Task<std::shared_ptr<VMRecord>> createSandbox(std::shared_ptr<VMRecord> source, double ttlSeconds,
                                                          bool isolatesNetwork, ModelContext *modelContext) = 0;
    virtual void keep(VMRecord &vm, ModelContext *modelContext) = 0;
    virtual void extend(VMRecord &vm, double seconds, const QDateTime &now, ModelContext *modelContext) = 0;
    virtual Task<QStringList> reap(QDateTime now, ModelContext *modelContext) = 0;
};

// A sandbox is an ordinary VM clone whose record (VMRecord::ephemeral) and bundle
// ("ephemeral.json") say when it expires and which VM it came from. It is listed, started,
// snapshotted and deleted like any VM; it can be kept as a regular VM or given more time, and
// reap() deletes (to the Trash) the expired ones that are stopped or in error. The service
// keeps no state of its own. Lives on the GUI thread.
class EphemeralSandboxService final : public QObject, public EphemeralSandboxServicing
{
    Q_OBJECT

public:
    static inline const QString LogCategory = QStringLiteral("EphemeralSandboxService");
    static constexpr double minimumLifetimeSeconds = 60;
    static constexpr double maximumLifetimeSeconds = 604800; // 7 days
    // Names become bundle folder names, which take at most this many UTF-8 bytes.
    static constexpr qsizetype maximumNameBytes = 200;
    static constexpr int nameAttempts = 8;

    // Four hexadecimal digits' worth of randomness per call.
    using RandomSource = std::function<quint16()>;
    using IsTaken = std::function<bool(const QString &)>;

    // `vmService` and `clock` must outlive the service. `clock` gives the current time of
    // create, keep and extend (reap and extend also take the caller's `now`).
    explicit EphemeralSandboxService(EphemeralSandboxHosting &vmService, Clock &clock = Clock::system(),
                                     QObject *parent = nullptr);

    // Clones `source` under a new sandbox name, isolates the clone's network when asked
    // (deleting the clone for good when that fails, and throwing the update's error), and
    // marks it to expire after `ttlSeconds` clamped to 60 s … 7 days. The clone's failure is
    // thrown unchanged. A failed save is thrown; the clone then stays with its changes.
    Task<std::shared_ptr<VMRecord>> createSandbox(std::shared_ptr<VMRecord> source, double ttlSeconds,
                                                  bool isolatesNetwork, ModelContext *modelContext) override;
    // Turns a sandbox into a regular VM; a regular VM is left alone. Throws a failed save.
    void keep(VMRecord &vm, ModelContext *modelContext) override;
    // Moves a sandbox's expiry by `seconds` (negative: earlier), counted from the later of now
    // and the current expiry, and never past now + 7 days. A regular VM is left alone.
    // Throws a failed save.
    void extend(VMRecord &vm, double seconds, const QDateTime &now, ModelContext *modelContext) override;
    // Deletes every sandbox that expired at or before `now` and is stopped or in error, in
    // list order, moving its bundle to the Trash; a failed deletion is logged and the pass
    // goes on. Gives the names deleted. Never fails.
    Task<QStringList> reap(QDateTime now, ModelContext *modelContext) override;

    // The base name, "-sandbox-", `now` in local time as "yyMMdd-HHmmss", "-" and four
    // lower-case hexadecimal digits drawn from `random`; up to eight draws until `isTaken`
    // says no, then eight upper-case hexadecimal digits of a new UUID instead (not checked).
    // The base is shortened by whole characters where needed so the name keeps within
    // maximumNameBytes.
    static QString makeSandboxName(const QString &baseName, const QDateTime &now, const IsTaken &isTaken,
                                   const RandomSource &random = {});
    // The lifetime a request for `ttlSeconds` gets.
    static double clampedLifetime(double ttlSeconds);

private:
    EphemeralSandboxHosting *m_vmService;
    Clock *m_clock;
    Logger m_logger{LogCategory};
};

} // namespace halvane
