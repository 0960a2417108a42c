#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/VMBundle.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class LongOperationRegistry;
class SettingsService;
class VMOperationGate;
class VMRecord;
class VMRecordStore;

// Copies a shut-down VM into a new bundle in the storage folder under a new name and records
// it as a new VM with an identity of its own: new identifier, MAC address, machine identifier
// and host ports, and for Linux guests a pending guest identity reset. The copy carries no
// snapshots and no saved memory: a qcow2 overlay chain is merged into one standalone disk, a
// layered disk keeps only its live chain's layers, a suspended source is copied from its disk.
//
// Disk images are copied sparsely: blocks are shared where the file system can clone a file
// (FICLONE), else only the data regions are copied and holes stay holes. The copy is made in
// a hidden staging folder ("." + name + ".cloning-" + eight hexadecimal digits) and moved into
// place with one rename, so the storage folder never shows a half-made bundle under the new
// name; a failed copy removes the staging folder (one left by a crash is swept at start).
//
// Lives on the GUI thread; staging runs on a worker thread.
class VMCloneService final : public QObject
{
    Q_OBJECT

public:
    // The qemu-img program of the QEMU runtime, or nothing where the build has none.
    using ImageToolLocator = std::function<std::optional<QString>()>;

    // Entries of a source bundle that a clone never gets.
    static const QStringList &neverCopiedNames();

    // `store` and `settingsService` must outlive the service. Null gate and registry take the
    // application's shared ones. `clock` gives the new record's times.
    VMCloneService(VMRecordStore &store, SettingsService &settingsService, ImageToolLocator qemuImageTool = {},
                   Logger logger = Logger(QStringLiteral("VMService")), VMOperationGate *gate = nullptr,
                   LongOperationRegistry *longOperations = nullptr, Clock &clock = Clock::system(),
                   QObject *parent = nullptr);

    // The new record, inserted into the library store and saved when there is one. Refused:
    // an invalid name (its VMNameRules error), a source that is not stopped or in error
    // (vmCloneFailed), a name any record has in any letter case (invalidConfiguration),
    // something at the target path (vmCloneFailed), a busy source (vmBusy), an incomplete
    // source bundle (vmCloneFailed). Failures of the copy are thrown as HalvaneError
    // unchanged, others as vmCloneFailed with their description, and leave nothing behind.
    // A failed save is thrown and takes the new bundle and record away again.
    Task<std::shared_ptr<VMRecord>> cloneVM(std::shared_ptr<VMRecord> vm, QString newName);

    // Builds the complete new bundle in `stagingPath` from `source`; touches no record and may
    // run on any thread. Throws FileError for copy failures, the disk tool's and the
    // configuration writer's errors, and vmCloneFailed for a Windows source with chain
    // snapshots but no `imageTool`.
    static void stageClone(const VMBundle &source, const QString &stagingPath, bool isQEMUGuest,
                           const std::optional<QString> &imageTool, const QSet<qint64> &reservedHostPorts);

    // Copies a file, folder (recursively) or symbolic link (as a link) from `from` to the new
    // path `to`, keeping permission bits; regular files sparsely. Sockets, pipes and devices
    // are left out. Throws FileError; a failure may leave part of the copy at `to`.
    static void copyEntry(const QString &from, const QString &to);

private:
    VMRecordStore *m_store;
    SettingsService *m_settingsService;
    ImageToolLocator m_qemuImageTool;
    Logger m_logger;
    VMOperationGate *m_gate;
    LongOperationRegistry *m_longOperations;
    Clock *m_clock;
};

} // namespace halvane
