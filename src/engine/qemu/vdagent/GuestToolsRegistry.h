#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <optional>

namespace halvane {

// What the SPICE agent inside one VM announced.
struct GuestToolsState
{
    quint32 capabilities = 0;

    bool operator==(const GuestToolsState &) const = default;
};

// Per running VM, the capability word its SPICE agent announced, and whether a display session
// has the agent channel open. The display session marks the channel open once it reaches the
// agent's socket, writes an entry on the agent's first announcement, and removes both when the
// channel or the session ends. A channel open without an entry is a guest whose agent has not
// answered. The QEMU engine and the detail views read bit 28 as the application's own file-list
// capability. GUI thread only.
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

    bool isChannelOpen(const QUuid &vmID) const { return m_openChannels.contains(vmID); }
    void setChannelOpen(const QUuid &vmID, bool open);

Q_SIGNALS:
    void statesChanged();

private:
    QHash<QUuid, GuestToolsState> m_states;
    QSet<QUuid> m_openChannels;
};

} // namespace halvane
