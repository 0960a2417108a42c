/*
 * Holds the Parallels import sheet's state: the name the new VM gets, the phase and the last
 * error. startImport checks the name, switches to importing at 0 and keeps the runImport coroutine
 * in m_importTask, so cancelImport and isImportRunning can reach it. runImport runs the service
 * call under the registry's OperationName, sends each progress report to the GUI thread as a
 * queued call, and at the end goes back to review, showing a message only for a failure that is
 * not a cancellation. Every use of the model inside the task goes through a QPointer, because the
 * task can outlive the model; onImported still gets the record when the model is gone.
 */
#include "viewmodels/ParallelsImportViewModel.h"

#include "core/errors/Error.h"
#include "models/VMConfiguration.h"
#include "services/backup/ParallelsImportService.h"
#include "services/storage/LongOperationRegistry.h"

#include <QMetaObject>
#include <QPointer>

namespace halvane {

namespace {

// Uses the description of the application's own Error type when there is one; any other exception
// falls back to what(), read as UTF-8.
QString parallelsImportErrorText(const std::exception &error)
{
    if (const auto *described = dynamic_cast<const Error *>(&error))
        return described->description();
    return QString::fromUtf8(error.what());
}

} // namespace

// The name starts as the service's suggestion, worked out against the names already taken; a null
// registry takes the shared one.
ParallelsImportViewModel::ParallelsImportViewModel(ParallelsVMPackage package, const QSet<QString> &existingNames,
                                                   ParallelsImportServiceProtocol &service,
                                                   ModelContext *modelContext, LongOperationRegistry *registry,
                                                   QObject *parent)
    : QObject(parent),
      m_package(std::move(package)),
      m_name(ParallelsImportService::suggestedName(m_package, existingNames)),
      m_service(&service),
      m_modelContext(modelContext),
      m_registry(registry ? registry : &LongOperationRegistry::shared())
{
}

ParallelsImportViewModel::~ParallelsImportViewModel() = default;

void ParallelsImportViewModel::setName(const QString &name)
{
    if (name == m_name)
        return;
    m_name = name;
    Q_EMIT nameChanged();
}

bool ParallelsImportViewModel::canImport() const
{
    // A review phase is also what blocks a second start, since startImport leaves review before
    // the task begins.
    return m_phase.isReview() && !m_name.trimmed().isEmpty();
}

void ParallelsImportViewModel::startImport(ImportedHandler onImported)
{
    if (!canImport())
        return;
    // Clears any earlier error first so a message from a previous attempt does not stay on screen.
    setErrorMessage(std::nullopt);
    // The importer makes a folder of the name; a name that cannot be one is refused before
    // anything starts, so the user sees why in place of a failure halfway through.
    try {
        // The trimmed form is what gets checked; the importer is handed m_name as typed.
        VMNameRules::validate(m_name.trimmed());
    } catch (const std::exception &error) {
        setErrorMessage(parallelsImportErrorText(error));
        return;
    }
    // From here canImport is false, so a repeated startImport returns early until runImport sets
    // review again.
    setPhase(Phase::importing(0));
    // Every argument is passed by value so the coroutine has what it needs even if the model is
    // destroyed first.
    m_importTask = runImport(QPointer<ParallelsImportViewModel>(this), m_service, m_registry, m_package, m_name,
                             m_modelContext, std::move(onImported));
}

void ParallelsImportViewModel::cancelImport()
{
    if (isImportRunning())
        m_importTask.cancel();
}

Task<void> ParallelsImportViewModel::runImport(QPointer<ParallelsImportViewModel> self,
                                               ParallelsImportServiceProtocol *service,
                                               LongOperationRegistry *registry, ParallelsVMPackage package,
                                               QString name, ModelContext *modelContext,
                                               ImportedHandler onImported)
{
    // Read at the start so that, later, an exception can be told apart from the unwinding of a
    // cancellation.
    const CancellationToken token = co_await currentCancellationToken();
    // One hop to the GUI thread per report; a report that lands after the import ended
    // must not bring the progress back.
    auto progress = [self](double fraction) {
        // This may run on the importer's thread; it only picks the target, and the queued call
        // checks self again on the GUI thread.
        QObject *target = self.data();
        if (!target)
            return;
        QMetaObject::invokeMethod(
            target,
            [self, fraction] {
                // If review is already back when a late report arrives, for example a queued 0.9
                // landing after the import ended, the report is dropped.
                if (self && !self->m_phase.isReview())
                    self->setPhase(Phase::importing(fraction));
            },
            Qt::QueuedConnection);
    };

    std::shared_ptr<VMRecord> record;
    std::optional<QString> failure;
    // A CancelledError ends the import with no message and no record.
    try {
        record = co_await registry->track(OperationName, [&] {
            return service->importVMTracked(package, name, modelContext, progress);
        });
    } catch (const CancelledError &) {
    } catch (const std::exception &error) {
        // Whatever the importer throws on its way out of a cancellation is no news either.
        if (!token.isCancelled())
            failure = parallelsImportErrorText(error);
    }

    // Review comes back after success, failure and cancellation alike, before the record is handed
    // on.
    if (self) {
        self->setPhase(Phase::review());
        if (failure)
            self->setErrorMessage(failure);
    }
    // Runs even when the model is already gone, so the new record still reaches the caller.
    if (record && onImported)
        onImported(record);
}

void ParallelsImportViewModel::setPhase(const Phase &phase)
{
    // Phase equality compares both kind and fraction, so a repeated report of the same fraction
    // emits only once.
    if (phase == m_phase)
        return;
    m_phase = phase;
    Q_EMIT phaseChanged();
}

void ParallelsImportViewModel::setErrorMessage(const std::optional<QString> &message)
{
    if (message == m_errorMessage)
        return;
    m_errorMessage = message;
    Q_EMIT errorMessageChanged();
}

} // namespace halvane
