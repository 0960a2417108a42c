/*
 * Helpers run qemu-img directly to make and inspect images apart from the service under test, and
 * read or write bundle files as raw bytes or JSON. The fixture opens a library store in a
 * temporary folder and builds a VMSnapshotService over it with the chosen chain and layer tools,
 * its own operation gate, notifier and manual clock. Tests make bundles with rawBundle or
 * windowsBundle and register them with addVM. They can make the store refuse snapshot inserts or
 * deletes through SQLite triggers added on a separate connection. makeService can be called again
 * to replace the service with another engine or tools.
 */
#pragma once

// A snapshot service over a real library store on disk, real qcow2 chains and layered disks
// (qemu-img), with bundles made the way the creation services make them.

#include "core/async/Clock.h"
#include "core/files/FileIO.h"
#include "engine/VMBundle.h"
#include "engine/layers/DiskLayerTool.h"
#include "engine/qemu/QEMUImageChainTool.h"
#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"
#include "models/VMRecord.h"
#include "models/VMSnapshot.h"
#include "services/lifecycle/VMOperationGate.h"
#include "services/snapshots/SnapshotNotifications.h"
#include "services/snapshots/VMSnapshotService.h"
#include "services/storage/ModelContext.h"
#include "services/storage/PersistenceStore.h"
#include "support/TestSupport.h"
#include "support/VZEngineTestSupport.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>

namespace halvane::test {

inline QString snapshotImageTool()
{
    // Prefers a qemu-img found by locate(), falling back to the Debian path.
    return QEMUImageTool::locate().value_or(QEMUImageTool::DebianImageTool);
}

// Runs qemu-img; gives its standard output, or nothing when it fails.
inline std::optional<QByteArray> runImageTool(const QStringList &arguments)
{
    QProcess process;
    process.start(snapshotImageTool(), arguments);
    // Waits up to 60 seconds; a timeout, a crash and a nonzero exit all give nullopt, so callers
    // cannot tell them apart.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

// The backing file name qemu-img reads from the image's header; empty for none.
inline QString qcow2BackingOf(const QString &image)
{
    // -U lets qemu-img read an image another process holds open. A failed run gives an empty
    // array, which parses to an empty object, so the result is an empty string as for an image
    // with no backing file.
    const QByteArray out = runImageTool({QStringLiteral("info"), QStringLiteral("--output=json"), QStringLiteral("-U"),
                                         image})
                               .value_or(QByteArray());
    return QJsonDocument::fromJson(out).object().value(QStringLiteral("backing-filename")).toString();
}

inline bool qcow2Checks(const QString &image)
{
    // Only the exit status counts; the report of qemu-img check is thrown away.
    return runImageTool({QStringLiteral("check"), QStringLiteral("-U"), image}).has_value();
}

inline QString upperID(const QUuid &id)
{
    // Snapshot folders and the store's vmID column both use this uppercase form without braces, as
    // folderOf and storedSnapshotCount rely on.
    return id.toString(QUuid::WithoutBraces).toUpper();
}

inline QJsonObject jsonFileObject(const QString &path)
{
    QFile file(path);
    // An unreadable file gives an empty object, the same as a file with invalid JSON.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

inline QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void writeBytes(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // On failure QVERIFY records it and returns from this helper only; the calling test goes on.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// Which disk tools the service gets.
struct SnapshotTools
{
    // By default the service gets the chain tool and no layer tool.
    bool chain = true;
    bool layers = false;
};

class SnapshotServiceFixture
{
public:
    using Tools = SnapshotTools;

    // Initialisation follows declaration order: dir, then storePath built from it, then the
    // container opened at that path.
    explicit SnapshotServiceFixture(VMEngineProtocol *engine = nullptr, Tools tools = Tools())
        : storePath(dir.filePath(QStringLiteral("Halvane.store"))), container(ModelContainer::open(storePath))
    {
        makeService(engine, tools);
    }

    void makeService(VMEngineProtocol *engine, Tools tools)
    {
        // A tool turned off stays null, so the service is built without it.
        std::shared_ptr<const QCOW2ChainToolProtocol> chain;
        if (tools.chain)
            chain = std::make_shared<QEMUImageChainTool>(snapshotImageTool());
        std::shared_ptr<const DiskLayerToolProtocol> layers;
        if (tools.layers)
            layers = std::make_shared<QCOW2LayerTool>(QEMUImageChainTool(snapshotImageTool()));
        // The service is declared last, so it is destroyed before the gate, notifier and clock it
        // is handed here.
        service = std::make_unique<VMSnapshotService>(engine, chain, layers, &gate, &notifier, clock);
    }

    ModelContext &context() { return container->mainContext(); }

    // A Linux or macOS bundle with a sparse raw disk and both firmware files.
    VMBundle rawBundle(const QString &name, VMOSType os = VMOSType::linux)
    {
        HalvaneVMConfig config = engineLinuxConfig();
        config.os = os;
        const VMBundle bundle = makeEngineBundle(dir.filePath(name), config);
        // Firmware files hold the bundle's name so tests can tell one bundle's copies from
        // another's.
        writeBytes(bundle.filePath(VMBundle::macAuxiliaryStorageFileName), "nvram " + name.toUtf8());
        writeBytes(bundle.filePath(VMBundle::efiVariablesFileName), "efi " + name.toUtf8());
        return bundle;
    }

    // A Windows bundle with a standalone qcow2 disk of 64 MiB and its variable store.
    VMBundle windowsBundle(const QString &name, bool withVariables = true)
    {
        QDir().mkpath(dir.filePath(name));
        const VMBundle bundle(dir.filePath(name));
        HalvaneVMConfig config = engineLinuxConfig();
        config.os = VMOSType::windows;
        config.linuxPlatform.reset();
        // 64ull << 20 is 67108864 bytes, the same 64M as the image qemu-img creates below.
        config.diskSizeBytes = 64ull << 20;
        config.write(bundle.filePath(VMBundle::configFileName));
        const auto created = runImageTool({QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"),
                                           QStringLiteral("qcow2"), bundle.filePath(VMBundle::qcow2DiskFileName),
                                           QStringLiteral("64M")});
        // A failed create only warns; the bundle is returned without a disk.
        if (!created)
            qWarning("qemu-img create failed");
        if (withVariables)
            writeBytes(bundle.filePath(VMBundle::windowsVariablesFileName), "vars " + name.toUtf8());
        return bundle;
    }

    std::shared_ptr<VMRecord> addVM(const VMBundle &bundle, VMOSType os, VMStatus status = VMStatus::stopped)
    {
        VMRecord::Fields fields;
        fields.id = QUuid::createUuid();
        fields.name = QFileInfo(bundle.directoryPath()).fileName();
        fields.osType = os;
        fields.vmPath = bundle.directoryPath();
        fields.status = status;
        // The record claims 1 MiB whatever the real disk size is.
        fields.diskSizeBytes = 1 << 20;
        fields.createdAt = clock.now();
        fields.updatedAt = clock.now();
        auto vm = std::make_shared<VMRecord>(fields);
        context().insert(vm);
        context().save();
        return vm;
    }

    QString folderOf(const VMRecord &vm, const QUuid &snapshotID) const
    {
        return VMBundle(vm.vmPath()).filePath(QStringLiteral("Snapshots/") + upperID(snapshotID));
    }

    // From now on (or no longer) every new snapshot record fails to reach the library store,
    // as on a full disk.
    void failSnapshotSaves(bool fail) { refuseSnapshotStatements(QStringLiteral("INSERT"), fail); }
    // The same for removing snapshot records.
    void failSnapshotDeletes(bool fail) { refuseSnapshotStatements(QStringLiteral("DELETE"), fail); }

    void refuseSnapshotStatements(const QString &statementKind, bool fail)
    {
        // A named connection of its own leaves the fixture's store connection untouched; the
        // trigger lives in the database file, so the service's connection is refused too.
        const QString connection = QStringLiteral("snapshot-store-saboteur");
        const QString trigger = QStringLiteral("refuse_snapshot_") + statementKind.toLower();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(storePath);
            QVERIFY2(db.open(), qPrintable(db.lastError().text()));
            QSqlQuery query(db);
            // RAISE(ABORT) fails every matching statement on VMSnapshot with a full-disk message;
            // trigger names carry the statement kind, so inserts and deletes toggle separately,
            // and IF EXISTS keeps a repeated turn-off from failing.
            const QString statement =
                fail ? QStringLiteral("CREATE TRIGGER %1 BEFORE %2 ON VMSnapshot "
                                      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                           .arg(trigger, statementKind)
                     : QStringLiteral("DROP TRIGGER IF EXISTS %1").arg(trigger);
            QVERIFY2(query.exec(statement), qPrintable(query.lastError().text()));
            db.close();
        }
        // Removing the connection only after the inner block has destroyed the database and query
        // handles avoids Qt's warning about a connection still in use.
        QSqlDatabase::removeDatabase(connection);
    }

    // Snapshot identifiers the store holds for the VM, read back from the database.
    int storedSnapshotCount(const QUuid &vmID)
    {
        const QString connection = QStringLiteral("snapshot-store-reader");
        // -1 means the store could not be opened or queried, distinct from a count of zero.
        int count = -1;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(storePath);
            if (db.open()) {
                QSqlQuery query(db);
                query.prepare(QStringLiteral("SELECT COUNT(*) FROM VMSnapshot WHERE vmID = ?"));
                query.addBindValue(vmID.toString(QUuid::WithoutBraces).toUpper());
                if (query.exec() && query.next())
                    count = query.value(0).toInt();
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(connection);
        return count;
    }

    QTemporaryDir dir;
    QString storePath;
    std::unique_ptr<ModelContainer> container;
    VMOperationGate gate;
    SnapshotNotifications notifier;
    ManualClock clock;
    std::unique_ptr<VMSnapshotService> service;
};

} // namespace halvane::test
