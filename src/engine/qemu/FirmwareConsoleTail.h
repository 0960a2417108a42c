#pragma once

#include "engine/FirmwareBootReport.h"

#include <QObject>
#include <QString>
#include <QUuid>

class QFileSystemWatcher;

namespace halvane {

// Follows the console file QEMU writes for one run of a guest ("console.log", truncated by
// QEMU when the run starts) and publishes what the firmware reports about the boot in
// FirmwareBootNotices under the VM's identifier, as the bytes arrive. The entry is cleared
// when the tail starts and when it is destroyed. Reads at most readLimit bytes of a run: the
// firmware reports in the first moments, and a guest's own console may go on for long.
// Main thread only.
class FirmwareConsoleTail final : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 readLimit = 16 * 1024 * 1024;

    // Starts following at once, from the file's start; a file that does not exist yet is
    // followed from when it appears next to the watched folder's other changes.
    FirmwareConsoleTail(QUuid id, QString path, QObject *parent = nullptr);
    ~FirmwareConsoleTail() override;

    // Reads what was added since the last read (also called by the watcher).
    void readMore();

private:
    QUuid m_id;
    QString m_path;
    QFileSystemWatcher *m_watcher = nullptr;
    qint64 m_offset = 0;
    FirmwareBootMonitor m_monitor;
};

} // namespace halvane
