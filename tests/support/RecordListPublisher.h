#pragma once

#include "services/lifecycle/VMRecordStore.h"

#include <QList>
#include <QObject>

#include <memory>

namespace halvane::test {

// The VM service's stand-in: the published list of records.
class RecordListPublisher final : public QObject, public VMRecordPublishing
{
public:
    QList<std::shared_ptr<VMRecord>> vms() const override { return m_vms; }
    void setVms(const QList<std::shared_ptr<VMRecord>> &vms) override
    {
        m_vms = vms;
        ++publications;
    }

    int publications = 0;

private:
    QList<std::shared_ptr<VMRecord>> m_vms;
};

} // namespace halvane::test
