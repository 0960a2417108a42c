#include "services/lifecycle/EphemeralSandboxService.h"

#include "core/async/Shielded.h"
#include "core/errors/Error.h"
#include "engine/VMBundle.h"
#include "models/VMRecord.h"
#include "services/storage/ModelContext.h"

#include <QRandomGenerator>
#include <QSet>
#include <QUuid>

#include <cmath>

namespace halvane {

namespace {

// `text` without its last characters where its UTF-8 would take more than `maximumBytes`.
// Cuts between code points only, never inside a surrogate pair.
QString shortenedToBytes(const QString &text, qsizetype maximumBytes)
{
    QString result = text;
    while (!result.isEmpty() && result.toUtf8().size() > maximumBytes) {
        result.chop(1);
        if (!result.isEmpty() && result.back().isHighSurrogate())
            result.chop(1);
    }
    return result;
}

qint64 milliseconds(double seconds)
{
    // Far beyond any date QDateTime holds, and clear of the integer conversion's limits.
    constexpr double limit = 1e13;
    if (std::isnan(seconds))
        return 0;
    return qint64(std::llround(std::clamp(seconds, -limit, limit) * 1000.0));
}

// Exact, case-sensitive comparison with every name in the list. A plain function: GCC 12
// mishandles capturing lambdas made inside a coroutine.
QString unusedSandboxName(const EphemeralSandboxHosting &host, const QString &baseName, const QDateTime &now)
{
    QSet<QString> names;
    for (const std::shared_ptr<VMRecord> &record : host.vms())
        names.insert(record->name());
    return EphemeralSandboxService::makeSandboxName(baseName, now, [&names](const QString &candidate) {
        return names.contains(candidate);
    });
}

void saveIfAny(ModelContext *context)
{
    if (context)
        context->save();
}

} // namespace

EphemeralSandboxService::EphemeralSandboxService(EphemeralSandboxHosting &vmService, Clock &clock, QObject *parent)
    : QObject(parent), m_vmService(&vmService), m_clock(&clock)
{
}

double EphemeralSandboxService::clampedLifetime(double ttlSeconds)
{
    // A lifetime that is not a number gets the shortest one rather than an undefined expiry.
    if (std::isnan(ttlSeconds) || ttlSeconds <= minimumLifetimeSeconds)
        return minimumLifetimeSeconds;
    return std::min(ttlSeconds, maximumLifetimeSeconds);
}

QString EphemeralSandboxService::makeSandboxName(const QString &baseName, const QDateTime &now,
                                                 const IsTaken &isTaken, const RandomSource &random)
{
    const QString stamp = now.toLocalTime().toString(QStringLiteral("yyMMdd-HHmmss"));
    const QString middle = QStringLiteral("-sandbox-") + stamp + u'-';
    const auto named = [&](const QString &suffix) -> QString {
        const qsizetype room = maximumNameBytes - (middle + suffix).toUtf8().size();
        return shortenedToBytes(baseName, room) + middle + suffix;
    };
    for (int attempt = 0; attempt < nameAttempts; ++attempt) {
        const quint16 value = random ? random() : quint16(QRandomGenerator::global()->bounded(65536));
        const QString candidate = named(QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')));
        if (!isTaken(candidate))
            return candidate;
    }
    return named(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8));
}

Task<std::shared_ptr<VMRecord>> EphemeralSandboxService::createSandbox(std::shared_ptr<VMRecord> source,
                                                                       double ttlSeconds, bool isolatesNetwork,
                                                                       ModelContext *modelContext)
{
    EphemeralSandboxHosting *host = m_vmService;
    Clock *clock = m_clock;
    const Logger logger = m_logger;

    const QString name = unusedSandboxName(*host, source->name(), clock->now());

    Task<std::shared_ptr<VMRecord>> cloning = host->cloneVM(source, name);
    std::shared_ptr<VMRecord> clone = co_await cloning;

    if (isolatesNetwork) {
        VMConfiguration isolation;
        isolation.network = NetworkConfig{NetworkConfig::Mode::isolated, std::nullopt};
        std::exception_ptr failure;
        try {
            Task<void> updating = host->updateVMConfiguration(clone, isolation);
            co_await updating;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A sandbox that was asked to be isolated must not exist with a network.
            try {
                Task<void> deleting = host->deleteVM(clone, true);
                co_await shielded(std::move(deleting));
            } catch (const std::exception &) {
                // The update's error is the one that matters to the caller.
            }
            std::rethrow_exception(failure);
        }
    }

    const double lifetime = clampedLifetime(ttlSeconds);
    const QDateTime createdAt = clock->now();
    const EphemeralInfo info{createdAt, createdAt.addMSecs(milliseconds(lifetime)), source->id()};
    clone->setEphemeral(info);
    clone->setAutoSnapshotBeforeAgentStart(false);
    clone->setUpdatedAt(clock->now());
    try {
        VMBundle(clone->vmPath()).writeEphemeralMarker(info);
    } catch (const std::exception &) {
        // The record alone marks the sandbox.
    }
    saveIfAny(modelContext);
    logger.info(QStringLiteral("Created sandbox %1 from %2").arg(clone->name(), source->name()));
    co_return clone;
}

void EphemeralSandboxService::keep(VMRecord &vm, ModelContext *modelContext)
{
    if (!vm.isEphemeral())
        return;
    vm.setEphemeral(std::nullopt);
    vm.setUpdatedAt(m_clock->now());
    try {
        VMBundle(vm.vmPath()).removeEphemeralMarker();
    } catch (const std::exception &) {
        // A marker left behind is only read when a record is rebuilt from the bundle.
    }
    saveIfAny(modelContext);
    m_logger.info(QStringLiteral("Kept sandbox %1 as a regular VM").arg(vm.name()));
}

void EphemeralSandboxService::extend(VMRecord &vm, double seconds, const QDateTime &now, ModelContext *modelContext)
{
    if (!vm.ephemeral())
        return;
    EphemeralInfo info = *vm.ephemeral();
    const QDateTime base = std::max(now, info.expiresAt);
    const QDateTime candidate = base.addMSecs(milliseconds(seconds));
    const QDateTime ceiling = now.addMSecs(milliseconds(maximumLifetimeSeconds));
    info.expiresAt = std::min(candidate, ceiling);
    vm.setEphemeral(info);
    vm.setUpdatedAt(m_clock->now());
    try {
        VMBundle(vm.vmPath()).writeEphemeralMarker(info);
    } catch (const std::exception &) {
        // The record alone marks the sandbox.
    }
    saveIfAny(modelContext);
}

Task<QStringList> EphemeralSandboxService::reap(QDateTime now, ModelContext *)
{
    // Deletions save through the VM service; the list is taken once so deletions during the
    // pass cannot shift it.
    EphemeralSandboxHosting *host = m_vmService;
    const Logger logger = m_logger;
    const QList<std::shared_ptr<VMRecord>> vms = host->vms();

    QStringList reaped;
    for (const std::shared_ptr<VMRecord> &vm : vms) {
        if (!vm->ephemeral() || now < vm->ephemeral()->expiresAt)
            continue;
        // A sandbox still in use stays until a pass finds it stopped.
        if (vm->status() != VMStatus::stopped && vm->status() != VMStatus::error)
            continue;
        const QString name = vm->name();
        std::optional<QString> problem;
        try {
            Task<void> deleting = host->deleteVM(vm, false);
            co_await deleting;
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &error) {
            problem = ErrorInfo::from(error).description;
        }
        if (problem) {
            logger.error(QStringLiteral("Failed to reap sandbox %1: %2").arg(name, *problem));
            continue;
        }
        reaped.append(name);
    }
    if (!reaped.isEmpty())
        logger.info(QStringLiteral("Reaped %1 expired sandbox(es)").arg(reaped.size()));
    co_return reaped;
}

} // namespace halvane
