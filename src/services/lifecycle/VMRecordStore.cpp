#include "services/lifecycle/VMRecordStore.h"

#include "services/storage/ModelContext.h"

#include <algorithm>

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
    QList<std::shared_ptr<VMRecord>> records = m_modelContext->vmRecords();
    // Equal times keep one order from sync to sync (by identifier), so lists do not jitter.
    std::sort(records.begin(), records.end(),
              [](const std::shared_ptr<VMRecord> &a, const std::shared_ptr<VMRecord> &b) {
                  if (a->updatedAt() != b->updatedAt())
                      return a->updatedAt() > b->updatedAt();
                  return a->id() < b->id();
              });
    if (VMRecordPublishing *target = publisher()) {
        const quint64 revision = m_modelContext->recordsRevision();
        if (revision != m_publishedRevision || target->vms() != records) {
            target->setVms(records);
            m_publishedRevision = revision;
        }
    }
    return records;
}

} // namespace halvane
