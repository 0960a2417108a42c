#pragma once

#include "core/async/Task.h"
#include "services/backup/ParallelsVMPackage.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class LongOperationRegistry;
class ModelContext;
class ParallelsImportServiceProtocol;
class VMRecord;

// The state behind the Parallels Desktop import sheet: the name the new VM gets, whether the
// import runs and how far the disk conversion is, and the last failure. Lives on the GUI
// thread; the importer's progress reports arrive from its own thread and are moved here.
class ParallelsImportViewModel final : public QObject
{
    Q_OBJECT

public:
    struct Phase
    {
        enum class Kind { review, importing };

        Kind kind = Kind::review;
        double fraction = 0; // importing only: the share of the disk converted, 0 to 1

        static Phase review() { return {}; }
        static Phase importing(double fraction) { return {Kind::importing, fraction}; }
        bool isReview() const { return kind == Kind::review; }
        bool operator==(const Phase &) const = default;
    };

    using ImportedHandler = std::function<void(std::shared_ptr<VMRecord>)>;

    static inline const QString OperationName = QStringLiteral("Importing from Parallels Desktop");

    // `service` and `modelContext` must outlive the model. A null `registry` takes the
    // application's.
    ParallelsImportViewModel(ParallelsVMPackage package, const QSet<QString> &existingNames,
                             ParallelsImportServiceProtocol &service, ModelContext *modelContext,
                             LongOperationRegistry *registry = nullptr, QObject *parent = nullptr);
    ~ParallelsImportViewModel() override;

    const ParallelsVMPackage &package() const { return m_package; }
    const QString &name() const { return m_name; }
    void setName(const QString &name);
    const Phase &phase() const { return m_phase; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    bool isImportRunning() const { return m_importTask.isValid() && !m_importTask.isDone(); }

    // In review with a name that is not blank.
    bool canImport() const;

    // Starts the import of the package under the name as typed; `onImported` gets the new
    // record. Does nothing while an import runs or with a blank name. A name that cannot
    // become a folder name is refused here with its reason, before the importer is asked.
    void startImport(ImportedHandler onImported);
    // Stops a running import; it ends silently, back in review.
    void cancelImport();

Q_SIGNALS:
    void nameChanged();
    void phaseChanged();
    void errorMessageChanged();

private:
    static Task<void> runImport(QPointer<ParallelsImportViewModel> self, ParallelsImportServiceProtocol *service,
                                LongOperationRegistry *registry, ParallelsVMPackage package, QString name,
                                ModelContext *modelContext, ImportedHandler onImported);
    void setPhase(const Phase &phase);
    void setErrorMessage(const std::optional<QString> &message);

    ParallelsVMPackage m_package;
    QString m_name;
    Phase m_phase;
    std::optional<QString> m_errorMessage;
    ParallelsImportServiceProtocol *m_service;
    ModelContext *m_modelContext;
    LongOperationRegistry *m_registry;
    Task<void> m_importTask;
};

} // namespace halvane
