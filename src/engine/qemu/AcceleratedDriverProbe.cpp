/*
 * Keeps a process-wide, mutex-guarded set of VM ids that showed a frame. It also counts the
 * children of QEMU's render server by reading /proc. contextCount() finds the render server among
 * QEMU's children by its resolved executable, then counts that process's own children with
 * childPIDs().
 */
#include "engine/qemu/AcceleratedDriverProbe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <mutex>
#include <set>

namespace halvane {

namespace {

struct FrameRecord
{
    std::mutex lock;
    std::set<QUuid> seen;
};

// A function-local static is built on first use, and C++ makes that first use safe across threads.
FrameRecord &frameRecord()
{
    static FrameRecord record;
    return record;
}

} // namespace

void AcceleratedDriverProbe::noteFrame(const QUuid &vmID)
{
    FrameRecord &record = frameRecord();
    std::lock_guard lock(record.lock);
    record.seen.insert(vmID);
}

void AcceleratedDriverProbe::forgetFrames(const QUuid &vmID)
{
    FrameRecord &record = frameRecord();
    std::lock_guard lock(record.lock);
    record.seen.erase(vmID);
}

bool AcceleratedDriverProbe::hasSeenFrame(const QUuid &vmID)
{
    FrameRecord &record = frameRecord();
    std::lock_guard lock(record.lock);
    return record.seen.count(vmID) != 0;
}

// Caps the list at maximumChildren across all threads together. An unlisted task folder gives
// nothing, and so does a set of children files none of which could be opened.
std::optional<std::vector<pid_t>> AcceleratedDriverProbe::childPIDs(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    // A child is listed under the thread that started it, so every thread is read.
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (threads.isEmpty())
        return std::nullopt;
    std::vector<pid_t> children;
    bool readAny = false;
    for (const QString &thread : threads) {
        QFile file(tasks.filePath(thread + QStringLiteral("/children")));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        readAny = true;
        // simplified() collapses whitespace, so "412 413 \n" splits into "412" and "413". An empty
        // file yields one empty field, which fails toLongLong() and adds nothing, giving an empty
        // list rather than nothing.
        const QList<QByteArray> fields = file.readAll().simplified().split(' ');
        for (const QByteArray &field : fields) {
            bool ok = false;
            const qlonglong child = field.toLongLong(&ok);
            if (ok && child > 0 && int(children.size()) < maximumChildren)
                children.push_back(pid_t(child));
        }
    }
    if (!readAny)
        return std::nullopt;
    return children;
}

// Example: if QEMU's children are 4100 and 4200, and only 4200's executable resolves to
// renderServer, the answer is 4200's child count, for instance 3.
std::optional<int> AcceleratedDriverProbe::contextCount(pid_t qemuPID, const QString &renderServer)
{
    // canonicalFilePath() is empty when renderServer does not exist, and the result is then
    // nothing.
    const QString target = QFileInfo(renderServer).canonicalFilePath();
    const std::optional<std::vector<pid_t>> children = childPIDs(qemuPID);
    if (!children || target.isEmpty())
        return std::nullopt;
    for (const pid_t child : *children) {
        const QString executable =
            QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(child));
        if (executable.isEmpty() || QFileInfo(executable).canonicalFilePath() != target)
            continue;
        // Only the first matching child counts. If its children cannot be read, the answer is
        // nothing rather than a search for another match.
        const std::optional<std::vector<pid_t>> contexts = childPIDs(child);
        if (!contexts)
            return std::nullopt;
        return int(contexts->size());
    }
    return std::nullopt;
}

} // namespace halvane
