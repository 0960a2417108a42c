#pragma once

#include "core/async/Clock.h"
#include "core/async/Completion.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <optional>

namespace halvane {

// The private runtime folders of Linux guests (<runtime>/vz/<16 hex digits>, one per machine)
// that an earlier run of the application left behind. A run that ends normally removes its
// folders; one that ends otherwise (a crash, SIGKILL, a torn-down session) leaves them, and a
// QEMU started before its children were tied to the application may still run in one.
//
// A folder is left alone while the process named in its "owner" file still runs this program
// (this run, or another instance with another library). Otherwise, by what its QMP socket
// "q.sock" answers:
//  - nothing listens (or there is no socket): the folder is removed;
//  - a QEMU of this user listens, its command line names that very socket, and no running
//    instance of this program is its parent: when its command line names a file inside one of
//    this library's VM bundles, the guest is shut down over QMP (asked to power off, then QEMU
//    told to quit, then ended by its id, as for a stale Windows guest) and the folder removed;
//    a QEMU of another library keeps running, with its folder, for that library's next run;
//  - anything else (another program, an unidentified listener) is left alone.
//
// Lives on the GUI thread.
class VZQEMURuntimeSweep final : public QObject
{
    Q_OBJECT

public:
    static inline const QString LogCategory = QStringLiteral("VZQEMURuntimeSweep");
    // How long a guest found running gets to power off before QEMU is told to quit.
    static constexpr double gracefulTimeout = 30.0;

    // The application's sweep, made on first use.
    static VZQEMURuntimeSweep &shared();

    // `clock` must outlive the sweep and every task it starts.
    explicit VZQEMURuntimeSweep(Clock &clock = Clock::system(), QObject *parent = nullptr);
    ~VZQEMURuntimeSweep() override;

    // Sweeps `base` (Directories::runtime() + "/vz" when empty) for the library whose VM bundle
    // folders are `libraryBundles`, one task per folder; returns at once. A later call sweeps
    // again, skipping folders whose sweep is still under way.
    void start(const QStringList &libraryBundles, const QString &base = {});

    // Ends once no sweep is under way. A launch of a Linux guest waits for it: an orphan that
    // still holds the guest's disk would make the new QEMU fail to take the disk's lock.
    Task<void> waitUntilSettled();
    bool isSweeping() const { return !m_sweeps.isEmpty(); }

    // Removes the folders this process made under `base` (as for start()) in which nothing
    // listens any more: what its guests leave once they have stopped. Called as the
    // application ends; blocking and quick.
    static void removeFoldersOfThisProcess(const QString &base = {});

    // Whether the process `pid` runs this very program (its executable is ours).
    static bool runsThisProgram(qint64 pid);
    // The arguments of process `pid` from /proc; empty when they cannot be read.
    static QStringList commandLine(qint64 pid);

private:
    static Task<void> sweepFolder(QPointer<VZQEMURuntimeSweep> self, QString folder, QStringList bundles,
                                  Completion<bool> done);
    Task<void> shutDown(QString socket, qint64 pid);

    Clock &m_clock;
    Logger m_logger{LogCategory};
    QHash<QString, Completion<bool>> m_sweeps;
};

} // namespace halvane
