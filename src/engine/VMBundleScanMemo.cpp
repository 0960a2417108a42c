/*
 * Caches whether each folder is a bundle, keyed by path and guarded by one mutex. A lookup hits
 * only when the stored identity matches the caller's exactly. remember() keeps an entry only when
 * the identity is older than the settle window; otherwise it drops any earlier entry for that
 * folder.
 */
#include "engine/VMBundleScanMemo.h"

#include <algorithm>
#include <ctime>

namespace halvane {

namespace {

constexpr qint64 ScanMemoSettledNs = 2'000'000'000;

qint64 scanMemoNow()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

// An empty callback falls back to the real-time system clock.
VMBundleScanMemo::VMBundleScanMemo(std::function<qint64()> nowNs)
    : m_nowNs(nowNs ? std::move(nowNs) : std::function<qint64()>(scanMemoNow))
{
}

std::optional<bool> VMBundleScanMemo::verdict(const QString &folder, const Identity &identity) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.constFind(folder);
    if (found == m_entries.cend() || found->identity != identity)
        return std::nullopt;
    return found->isBundle;
}

void VMBundleScanMemo::remember(const QString &folder, const Identity &identity, bool isBundle)
{
    // The clock is read before the lock is taken, so the callback never runs under the mutex.
    const qint64 nowNs = m_nowNs();
    std::lock_guard lock(m_mutex);
    // With now at 10 s, an identity whose later time is 8.5 s is not below 10 − 2 = 8 s, so the
    // folder is removed rather than kept.
    if (std::max(identity.modifiedNs, identity.changedNs) < nowNs - ScanMemoSettledNs)
        m_entries.insert(folder, Entry{identity, isBundle});
    else
        m_entries.remove(folder);
}

void VMBundleScanMemo::forget(const QString &folder)
{
    std::lock_guard lock(m_mutex);
    m_entries.remove(folder);
}

} // namespace halvane
