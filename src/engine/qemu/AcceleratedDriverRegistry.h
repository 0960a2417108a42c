#pragma once

#include "engine/qemu/AcceleratedDriverProbe.h"

#include <QHash>
#include <QObject>
#include <QUuid>

#include <optional>

namespace halvane {

// The accelerated-driver status of every running accelerated VM, for the user interface.
// Lives on the GUI thread.
class AcceleratedDriverRegistry final : public QObject
{
    Q_OBJECT

public:
    static AcceleratedDriverRegistry &shared();

    // Stores `status` for `vmID`; emits statusesChanged() only when it differs.
    void update(const QUuid &vmID, AcceleratedDriverProbe::Status status);
    // Forgets `vmID`; emits statusesChanged() when there was an entry.
    void remove(const QUuid &vmID);
    std::optional<AcceleratedDriverProbe::Status> status(const QUuid &vmID) const;
    const QHash<QUuid, AcceleratedDriverProbe::Status> &statuses() const { return m_statuses; }

Q_SIGNALS:
    void statusesChanged();

private:
    QHash<QUuid, AcceleratedDriverProbe::Status> m_statuses;
};

} // namespace halvane
