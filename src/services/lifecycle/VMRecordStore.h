#pragma once

#include "models/VMRecord.h"

#include <QList>
#include <QPointer>

#include <memory>
#include <optional>

namespace halvane {

class ModelContext;

// Where fresh lists of VM records are published: the VM service, whose list every view
// observes. Implemented only by QObject subclasses, which the record store follows weakly.
class VMRecordPublishing
{
public:
    virtual ~VMRecordPublishing() = default;

    virtual QList<std::shared_ptr<VMRecord>> vms() const = 0;
    virtual void setVms(const QList<std::shared_ptr<VMRecord>> &vms) = 0;
};

// The one place where the lifecycle services read the complete list of VM records and hand
// it to the VM service. A service that changed records saves the library store and then
// calls sync(). Never saves the store itself. Lives on the GUI thread.
class VMRecordStore final
{
public:
    // `modelContext` (may be null: no library store) must outlive the record store.
    explicit VMRecordStore(ModelContext *modelContext);

    ModelContext *modelContext() const { return m_modelContext; }

    // Follows `publisher` weakly: once it is destroyed nothing is published. `publisher`
    // must be a QObject; anything else is refused.
    void setPublisher(VMRecordPublishing *publisher);
    VMRecordPublishing *publisher() const;

    // Every record, most recently updated first, also handed to the publisher unless the
    // publisher holds this very list already and no record changed since it was handed over
    // (a refresh that found nothing new announces nothing). Without a library store: the
    // publisher's current list (empty without a publisher), nothing fetched or published. A
    // failed fetch is thrown and leaves the published list alone.
    QList<std::shared_ptr<VMRecord>> sync();

private:
    ModelContext *m_modelContext;
    QPointer<QObject> m_publisherObject;
    VMRecordPublishing *m_publisher = nullptr;
    // The context's records revision when this store last published.
    std::optional<quint64> m_publishedRevision;
    // The records in their order as of the context's revision m_sortedRevision: a refresh syncs
    // several times, and with no record changed in between the order cannot have changed.
    QList<std::shared_ptr<VMRecord>> m_sorted;
    std::optional<quint64> m_sortedRevision;
};

} // namespace halvane
