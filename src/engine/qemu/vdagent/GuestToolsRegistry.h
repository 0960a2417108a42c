#pragma once

#include <QHash>
#include <QObject>
#include <QUuid>

#include <optional>

namespace halvane {

// What the SPICE guest tools of one VM announced.
struct GuestToolsState
{
    quint32 capabilities = 0;

    bool operator==(const GuestToolsState &) const = default;
};

// Per running VM, the capability word its guest tools announced. The display session writes
// an entry on the guest's first announcement and removes it when the channel or the session
// ends; the QEMU engine and the detail views read bit 28 as "guest tools are current".
// GUI thread only.
class GuestToolsRegistry final : public QObject
{
    Q_OBJECT

public:
    explicit GuestToolsRegistry(QObject *parent = nullptr);

    // The application's instance, made on first use.
    static GuestToolsRegistry &shared();

    const QHash<QUuid, GuestToolsState> &states() const { return m_states; }
    void setStates(QHash<QUuid, GuestToolsState> states);
    std::optional<GuestToolsState> state(const QUuid &vmID) const;
    void setState(const QUuid &vmID, GuestToolsState state);
    void removeState(const QUuid &vmID);

Q_SIGNALS:
    void statesChanged();

private:
    QHash<QUuid, GuestToolsState> m_states;
};

} // namespace halvane
