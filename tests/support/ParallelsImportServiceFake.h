#pragma once

#include "core/async/Completion.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/backup/ParallelsImportService.h"

#include <QList>
#include <QString>

#include <memory>
#include <thread>

namespace halvane::testing {

// An importer that records what it was asked, reports the fractions it is given from a
// thread of its own (as the disk tool's reader does) and then waits until the test settles
// `result`. Cancelling the waiting task ends it with a cancellation, or with
// `errorOnCancellation` when set (as an importer whose tool died on the way out would).
class ParallelsImportServiceFake final : public ParallelsImportServiceProtocol
{
public:
    Task<std::shared_ptr<VMRecord>> importVMTracked(ParallelsVMPackage package, QString name,
                                                    ModelContext *modelContext, ProgressHandler progress) override
    {
        packages.append(package);
        names.append(name);
        contexts.append(modelContext);
        lastProgress = progress;
        const QList<double> fractions = reportedFractions;
        std::thread([progress, fractions] {
            for (const double fraction : fractions)
                progress(fraction);
        }).join();
        Completion<std::shared_ptr<VMRecord>> pending = result;
        try {
            co_return co_await pending;
        } catch (const CancelledError &) {
            if (errorOnCancellation)
                throw *errorOnCancellation;
            throw;
        }
    }

    static std::shared_ptr<VMRecord> makeRecord(const QString &name)
    {
        return std::make_shared<VMRecord>(QUuid::createUuid(), name, VMOSType::windows, std::nullopt,
                                          BackendMode::bundled, QStringLiteral("/library/") + name, 0, 4096, 4,
                                          VMStatus::stopped, std::nullopt, QList<SharedFolder>{}, std::nullopt,
                                          std::nullopt, std::nullopt, std::nullopt);
    }

    QList<ParallelsVMPackage> packages;
    QStringList names;
    QList<ModelContext *> contexts;
    QList<double> reportedFractions;
    ProgressHandler lastProgress;
    Completion<std::shared_ptr<VMRecord>> result;
    std::optional<HalvaneError> errorOnCancellation;
};

} // namespace halvane::testing
