#pragma once

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QUuid>

#include <map>
#include <optional>

namespace halvane {

// Whether a guest has reached its file server since the server started.
struct GuestContact
{
    enum class Kind { waiting, connected };
    Kind kind = Kind::waiting;
    QDateTime since; // waiting only

    static GuestContact waiting(QDateTime since) { return {Kind::waiting, std::move(since)}; }
    static GuestContact connected() { return {Kind::connected, {}}; }

    bool operator==(const GuestContact &) const = default;
};

struct GuestFileServerStatus
{
    enum class Kind { running, failed };
    Kind kind = Kind::running;
    int port = 0;
    QString url;
    QStringList shareNames;
    int preferredPort = 0;
    QStringList skippedShares;
    QString message; // failed only

    static GuestFileServerStatus running(int port, QString url, QStringList shareNames, int preferredPort,
                                         QStringList skippedShares)
    {
        return {Kind::running, port, std::move(url), std::move(shareNames), preferredPort,
                std::move(skippedShares), {}};
    }
    static GuestFileServerStatus failed(QString message)
    {
        return {Kind::failed, 0, {}, {}, 0, {}, std::move(message)};
    }

    bool operator==(const GuestFileServerStatus &) const = default;
};

// The application's record of each VM's file-server status and guest contact, for the detail
// pane. GUI thread only.
class GuestFileServerRegistry final : public QObject
{
    Q_OBJECT

public:
    static GuestFileServerRegistry &shared();
    explicit GuestFileServerRegistry(QObject *parent = nullptr) : QObject(parent) {}

    std::optional<GuestFileServerStatus> status(const QUuid &vmID) const;
    std::optional<GuestContact> contact(const QUuid &vmID) const;

    void setStatus(const QUuid &vmID, const GuestFileServerStatus &status);
    void setContact(const QUuid &vmID, const GuestContact &contact);
    // Forgets the VM in both maps.
    void remove(const QUuid &vmID);
    // waiting → connected; anything else changes (and publishes) nothing.
    void markGuestContacted(const QUuid &vmID);

Q_SIGNALS:
    void statusesChanged();
    void contactsChanged();

private:
    std::map<QUuid, GuestFileServerStatus> m_statuses;
    std::map<QUuid, GuestContact> m_contacts;
};

} // namespace halvane
