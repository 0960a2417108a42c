#pragma once

#include "core/async/Task.h"
#include "engine/usb/USBAccessoryInfo.h"
#include "engine/usb/USBPassthroughAvailability.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>

namespace halvane {

class USBPassthroughServiceProtocol;

// The USB devices of the host as one VM's USB popover lists them: each with whether it is
// free, held by this VM or by another, and whether a connect or disconnect of it runs now. It
// merges the host's device list with what the running VMs hold, follows both while open,
// and connects or disconnects a device through the USB passthrough service.
//
// Lives on the GUI thread. The owner calls close() before dropping it: destruction ends no
// registration.
class USBPassthroughViewModel final : public QObject
{
    Q_OBJECT

public:
    struct Row
    {
        enum class State { available, attached, inUseElsewhere };

        USBAccessoryInfo accessory;
        State state = State::available;
        bool isBusy = false;

        bool operator==(const Row &) const = default;
    };

    // `service`, when null the process's USBPassthroughService::shared(), must outlive the
    // model and every toggle it started.
    explicit USBPassthroughViewModel(const QUuid &vmID, USBPassthroughServiceProtocol *service = nullptr,
                                     QObject *parent = nullptr);
    ~USBPassthroughViewModel() override;

    const QUuid &vmID() const { return m_vmID; }
    USBPassthroughAvailability availability() const { return m_availability; }
    const QList<Row> &rows() const { return m_rows; }
    // Whether a subscription to the host's device list is registered.
    bool isBrowsing() const { return m_isBrowsing; }
    // The text of the last failed connect or disconnect.
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    // Why the host's devices cannot be listed while browsing (a host without USB support).
    const std::optional<QString> &browsingFailure() const { return m_browsingFailure; }

    // Rereads the availability and clears the error; when passthrough is available and the
    // model is not open yet, subscribes to the host's devices and to this VM's USB changes.
    void open();
    // Ends both subscriptions and empties the list; the availability and the error stay.
    void close();
    // Connects a free device or disconnects one of this VM. A device already in flight or
    // held by another VM is left alone.
    Task<void> toggle(Row row);

Q_SIGNALS:
    // Sent after any published value changed.
    void changed();

private:
    static Task<void> runToggle(QPointer<USBPassthroughViewModel> self, USBPassthroughServiceProtocol *service,
                                Row row);
    void rebuildRows();

    QUuid m_vmID;
    USBPassthroughAvailability m_availability;
    QList<Row> m_rows;
    bool m_isBrowsing = false;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_browsingFailure;
    USBPassthroughServiceProtocol *m_service;
    QList<USBAccessoryInfo> m_accessories;
    QSet<quint64> m_busyIDs;
    std::optional<QUuid> m_browseToken;
    std::optional<QUuid> m_changeToken;
};

} // namespace halvane
