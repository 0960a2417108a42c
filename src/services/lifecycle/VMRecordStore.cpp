#include "services/lifecycle/VMRecordStore.h"

#include "services/storage/ModelContext.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace halvane {

VMRecordStore::VMRecordStore(ModelContext *modelContext) : m_modelContext(modelContext) {}

void VMRecordStore::setPublisher(VMRecordPublishing *publisher)
{
    auto *object = dynamic_cast<QObject *>(publisher);
    if (publisher && !object) {
        Q_ASSERT_X(false, "VMRecordStore::setPublisher", "the publisher is not a QObject");
        return;
    }
    m_publisherObject = object;
    m_publisher = publisher;
    m_publishedRevision.reset();
}

VMRecordPublishing *VMRecordStore::publisher() const
{
    return m_publisherObject ? m_publisher : nullptr;
}

QList<std::shared_ptr<VMRecord>> VMRecordStore::sync()
{
    if (!m_modelContext) {
        VMRecordPublishing *target = publisher();
        return target ? target->vms() : QList<std::shared_ptr<VMRecord>>();
    }
    // The revision grows with every change of a record held and every insertion and removal.
    const quint64 revision = m_modelContext->recordsRevision();
    if (revision != m_sortedRevision) {
        QList<std::shared_ptr<VMRecord>> records = m_modelContext->vmRecords();
        // Newest change first; equal times keep one order from sync to sync (by identifier), so
        // lists do not jitter. The times are taken once: comparing date objects is slow enough
        // to show when the library is synced several times for every automation call.
        std::vector<std::pair<qint64, qsizetype>> order;
        order.reserve(size_t(records.size()));
        for (qsizetype i = 0; i < records.size(); ++i) {
            const QDateTime &updated = records[i]->updatedAt();
            order.emplace_back(updated.isValid() ? updated.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min(), i);
        }
        std::sort(order.begin(), order.end(), [&records](const auto &a, const auto &b) {
            if (a.first != b.first)
                return a.first > b.first;
            return records[a.second]->id() < records[b.second]->id();
        });
        QList<std::shared_ptr<VMRecord>> sorted;
        sorted.reserve(records.size());
        for (const auto &entry : order)
            sorted.append(std::move(records[entry.second]));
        m_sorted = std::move(sorted);
        m_sortedRevision = revision;
    }
    const QList<std::shared_ptr<VMRecord>> records = m_sorted;
    if (VMRecordPublishing *target = publisher()) {
        if (revision != m_publishedRevision || target->vms() != records) {
            target->setVms(records);
            m_publishedRevision = revision;
        }
    }
    return records;
}

} // namespace halvane
