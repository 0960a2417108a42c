#pragma once

// A power controller wired the way the VM service wires it, over a real engine (the
// parameter), a real library store on disk, the real launch attachments builder with its
// stores, a fake guest command runner and recording installation watchers.

#include "core/files/FileIO.h"
#include "core/logging/Logger.h"
#include "engine/VMBundle.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "services/lifecycle/VMInstallationWatching.h"
#include "services/lifecycle/VMLaunchAttachmentsBuilder.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/lifecycle/VMPowerProgress.h"
#include "services/lifecycle/VMPowerController.h"
#include "services/lifecycle/VMRecordStore.h"
#include "services/lifecycle/VMRunSessionTable.h"
#include "services/lifecycle/VMStatusRecorder.h"
#include "services/provisioning/LinuxCloudSetupStore.h"
#include "services/provisioning/WindowsSetupStore.h"
#include "services/storage/PersistenceStore.h"
#include "services/storage/SecurityScopedBookmarkStore.h"
#include "support/InMemoryKeychain.h"
#include "services/storage/keychain/KeychainHelper.h"
#include "support/EngineUnderTest.h"
#include "support/FakeGuestCommandRunner.h"
#include "support/LibraryStoreFaults.h"
#include "support/RecordListPublisher.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <functional>
#include <memory>

namespace halvane::test {

inline const QDateTime PowerTestCreated(QDate(2025, 6, 1), QTime(9, 0), Qt::UTC);

// Notes which installation watchers a start asked for, and on which session.
class RecordingWatchers final : public VMInstallationWatching
{
public:
    struct Call
    {
        QString role;
        QUuid vmID;
        std::shared_ptr<VMRunSession> session;
    };

    void watchWindowsSetupCompletion(std::shared_ptr<VMRecord> vm, std::shared_ptr<VMRunSession> session) override
    {
        calls.append({QStringLiteral("windowsSetup"), vm->id(), std::move(session)});
    }
    void watchCloudSetupCompletion(std::shared_ptr<VMRecord> vm, std::shared_ptr<VMRunSession> session) override
    {
        calls.append({QStringLiteral("cloudSetup"), vm->id(), std::move(session)});
    }
    void watchLinuxInstallation(std::shared_ptr<VMRecord> vm, std::shared_ptr<VMRunSession> session) override
    {
        calls.append({QStringLiteral("linuxInstallation"), vm->id(), std::move(session)});
    }
    void watchGuestIdentityReset(std::shared_ptr<VMRecord> vm, std::shared_ptr<VMRunSession> session) override
    {
        calls.append({QStringLiteral("guestIdentityReset"), vm->id(), std::move(session)});
    }

    QStringList roles() const
    {
        QStringList list;
        for (const Call &call : calls)
            list.append(call.role);
        return list;
    }

    QList<Call> calls;
};

// Every status written into a record, in order (unchanged ones too).
class StatusWrites
{
public:
    explicit StatusWrites(VMRecord &vm)
    {
        m_connection = QObject::connect(&vm, &VMRecord::changed, [this, &vm](VMRecord::Field field) {
            if (field == VMRecord::Field::status)
                values.append(vm.status());
        });
    }
    ~StatusWrites() { QObject::disconnect(m_connection); }
    StatusWrites(const StatusWrites &) = delete;
    StatusWrites &operator=(const StatusWrites &) = delete;

    // The values with repeats in a row folded into one.
    QList<VMStatus> distinct() const
    {
        QList<VMStatus> list;
        for (const VMStatus value : values) {
            if (list.isEmpty() || list.last() != value)
                list.append(value);
        }
        return list;
    }

    // For failure messages: "running, stopped".
    QByteArray text() const
    {
        QStringList names;
        for (const VMStatus value : values)
            names.append(rawValue(value));
        return names.join(QStringLiteral(", ")).toUtf8();
    }

    QList<VMStatus> values;

private:
    QMetaObject::Connection m_connection;
};

// What a task ended with: nothing when it succeeded.
inline std::optional<ErrorInfo> failureOf(EngineUnderTest &engine, Task<void> task)
{
    try {
        engine.drive(task);
    } catch (const TaskTimeout &) {
        throw;
    } catch (const std::exception &error) {
        return ErrorInfo::from(error);
    }
    return std::nullopt;
}

inline std::optional<ErrorInfo> failureOf(const std::function<void()> &body)
{
    try {
        body();
    } catch (const std::exception &error) {
        return ErrorInfo::from(error);
    }
    return std::nullopt;
}

inline std::optional<ErrorInfo> expected(const Error &error)
{
    return ErrorInfo::from(error);
}

// A task that only ends when cancelled, as a watcher body.
inline Task<void> waitUntilCancelled(Clock *clock)
{
    co_await clock->sleep(std::chrono::hours(24));
}

class PowerControllerFixture
{
public:
    explicit PowerControllerFixture(EngineParameter parameter)
        : under(makeEngineUnderTest(parameter)),
          container(ModelContainer::open(under->folder() + QStringLiteral("/Halvane.store"))),
          store(&container->mainContext()),
          recorder(&under->engine(), Logger(QStringLiteral("VMService")), under->clock()),
          attachments(windowsStore, cloudStore),
          commands(std::make_shared<FakeGuestCommandRunner>()),
          power(std::make_unique<VMPowerController>(under->engine(), store, recorder, sessions, watchers,
                                                    attachments, commands, Logger(QStringLiteral("VMService")),
                                                    under->clock(), &gate, &progress))
    {
        store.setPublisher(&publisher);
        power->setOwner(&publisher);
        commands->clock = &under->clock();
    }

    ~PowerControllerFixture()
    {
        power.reset();
        for (const auto &session : sessions.sessions())
            session->close();
        under->settle();
    }

    ModelContext &context() { return container->mainContext(); }
    VMEngineProtocol &engine() { return under->engine(); }

    // A controller (and status recorder) over `engine` in place of the engine under test;
    // `engine` must outlive the fixture.
    void useEngine(VMEngineProtocol &engine)
    {
        power.reset();
        recorder = VMStatusRecorder(&engine, Logger(QStringLiteral("VMService")), under->clock());
        power = std::make_unique<VMPowerController>(engine, store, recorder, sessions, watchers, attachments, commands,
                                                    Logger(QStringLiteral("VMService")), under->clock(), &gate,
                                                    &progress);
        power->setOwner(&publisher);
    }

    // A stopped VM with a bundle the engine runs, in the store and the published list. Its
    // record bookmarks a folder of its own, so its file access can be followed.
    std::shared_ptr<VMRecord> addVM(const QString &name, VMOSType os = VMOSType::linux,
                                    const std::function<void(HalvaneVMConfig &)> &edit = {})
    {
        HalvaneVMConfig config = under->configFor(os);
        if (edit)
            edit(config);
        const QString path = under->folder() + u'/' + name + QStringLiteral(".halvane");
        under->makeBundle(path, config);

        const QString documents = under->folder() + QStringLiteral("/documents-") + name;
        QDir().mkpath(documents);
        const QByteArray bookmark = *SecurityScopedBookmarkStore::makeBookmark(QUrl::fromLocalFile(documents));
        accessURLs.insert(name, SecurityScopedBookmarkStore::resolveBookmark(bookmark).url);

        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = name;
        fields.osType = os;
        fields.vmPath = path;
        fields.memoryMB = 2048;
        fields.cpuCount = 2;
        fields.createdAt = PowerTestCreated;
        fields.updatedAt = PowerTestCreated;
        fields.bookmarksByPath = QMap<QString, QByteArray>{{documents, bookmark}};
        auto record = std::make_shared<VMRecord>(fields);
        context().insert(record);
        context().save();
        store.sync();
        return record;
    }

    // How many times the VM's bookmarked folder is being accessed now.
    int accessCount(const VMRecord &vm) const
    {
        return SecurityScopedBookmarkStore::accessCount(accessURLs.value(vm.name()));
    }

    VMBundle bundleOf(const VMRecord &vm) const { return VMBundle(vm.vmPath()); }

    bool hasStateFiles(const VMRecord &vm) const
    {
        const VMBundle bundle = bundleOf(vm);
        for (const QString &name : {VMBundle::savedStateFileName, VMBundle::savedStateHashFileName,
                                    VMBundle::savedStateDevicesFileName, VMBundle::savedStateMediaFileName}) {
            if (QFileInfo::exists(bundle.filePath(name)) || QFileInfo(bundle.filePath(name)).isSymLink())
                return true;
        }
        return false;
    }

    // From now on (or no longer) every save of the library store fails in the database.
    void failSaves(bool fail) { test::failLibrarySaves(container->storePath(), fail); }

    std::unique_ptr<EngineUnderTest> under;
    std::unique_ptr<ModelContainer> container;
    RecordListPublisher publisher;
    VMRecordStore store;
    VMRunSessionTable sessions;
    RecordingWatchers watchers;
    InMemoryKeychain items;
    KeychainHelper keychain{items};
    WindowsSetupStore windowsStore{keychain};
    LinuxCloudSetupStore cloudStore{keychain};
    VMStatusRecorder recorder;
    VMLaunchAttachmentsBuilder attachments;
    std::shared_ptr<FakeGuestCommandRunner> commands;
    VMOperationGate gate;
    VMPowerProgress progress;
    QHash<QString, QUrl> accessURLs;
    std::unique_ptr<VMPowerController> power;
};

} // namespace halvane::test
