#include "engine/qemu/FirmwareConsoleTail.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>

namespace halvane {

FirmwareConsoleTail::FirmwareConsoleTail(QUuid id, QString path, QObject *parent)
    : QObject(parent), m_id(id), m_path(std::move(path))
{
    FirmwareBootNotices::shared().publish(m_id, std::nullopt);
    m_watcher = new QFileSystemWatcher(this);
    // The folder too: QEMU may create the file only after this, and a watch on a file that is
    // not there yet takes nothing.
    m_watcher->addPath(QFileInfo(m_path).absolutePath());
    if (QFileInfo::exists(m_path))
        m_watcher->addPath(m_path);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &FirmwareConsoleTail::readMore);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
        if (!m_watcher->files().contains(m_path) && QFileInfo::exists(m_path))
            m_watcher->addPath(m_path);
        readMore();
    });
    readMore();
}

FirmwareConsoleTail::~FirmwareConsoleTail()
{
    FirmwareBootNotices::shared().publish(m_id, std::nullopt);
}

void FirmwareConsoleTail::readMore()
{
    if (m_offset >= readLimit)
        return;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // A shorter file is a new run's: its reports start afresh.
    if (file.size() < m_offset) {
        m_offset = 0;
        m_monitor = FirmwareBootMonitor();
    }
    if (!file.seek(m_offset))
        return;
    while (m_offset < readLimit) {
        const QByteArray bytes = file.read(std::min<qint64>(64 * 1024, readLimit - m_offset));
        if (bytes.isEmpty())
            break;
        m_offset += bytes.size();
        m_monitor.feed(bytes);
    }
    // Publishing an unchanged problem announces nothing.
    FirmwareBootNotices::shared().publish(m_id, m_monitor.problem());
    const QStringList watched = m_watcher->files() + m_watcher->directories();
    if (m_offset >= readLimit && !watched.isEmpty())
        m_watcher->removePaths(watched);
}

} // namespace halvane
