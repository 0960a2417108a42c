/*
 * Keeps one VM's list of host USB devices and connects or disconnects them through the passthrough
 * service. open subscribes to the host's device list and to this VM's USB changes. Both callbacks,
 * and each toggle, end in rebuildRows. rebuildRows merges the browsed devices with those this VM
 * holds, sorts them by name, and marks each row attached, in use elsewhere or free, and busy while
 * a toggle runs. close ends both subscriptions through their tokens. Toggles run in a static
 * coroutine holding a QPointer, so a model destroyed mid-operation is not touched.
 */
#include "viewmodels/USBPassthroughViewModel.h"

#include "core/errors/Error.h"
#include "services/usb/USBPassthroughService.h"
#include "utilities/StringComparison.h"

#include <QHash>

#include <algorithm>

namespace halvane {

USBPassthroughViewModel::USBPassthroughViewModel(const QUuid &vmID, USBPassthroughServiceProtocol *service,
                                                 QObject *parent)
    : QObject(parent),
      m_vmID(vmID),
      m_service(service ? service : &USBPassthroughService::shared())
{
    m_availability = m_service->usbPassthroughAvailability(m_vmID);
}

USBPassthroughViewModel::~USBPassthroughViewModel() = default;

void USBPassthroughViewModel::open()
{
    m_availability = m_service->usbPassthroughAvailability(m_vmID);
    m_errorMessage.reset();
    // When passthrough is unavailable, or a browse token shows the model is already open, only the
    // reread availability and cleared error are published; no second subscription is made.
    if (m_availability != USBPassthroughAvailability::available || m_browseToken) {
        Q_EMIT changed();
        return;
    }
    const QPointer<USBPassthroughViewModel> self(this);
    // The browser answers at once, before this returns, when it already listens.
    m_browseToken = m_service->startBrowsing([self](const QList<USBAccessoryInfo> &accessories) {
        if (!self)
            return;
        self->m_accessories = accessories;
        self->rebuildRows();
    });
    // No token means browsing could not start: isBrowsing stays false, and rebuildRows then
    // reports no browsing failure.
    m_isBrowsing = m_browseToken.has_value();
    m_changeToken = m_service->observeUSBChanges(m_vmID, [self] {
        if (self)
            self->rebuildRows();
    });
    // Built once more after both subscriptions, so this VM's attached devices show even before the
    // browser answers.
    rebuildRows();
}

void USBPassthroughViewModel::close()
{
    if (m_browseToken)
        m_service->stopBrowsing(*m_browseToken);
    if (m_changeToken)
        m_service->removeObserver(*m_changeToken, m_vmID);
    m_browseToken.reset();
    m_changeToken.reset();
    m_isBrowsing = false;
    m_browsingFailure.reset();
    m_accessories.clear();
    m_rows.clear();
    Q_EMIT changed();
}

void USBPassthroughViewModel::rebuildRows()
{
    const QList<USBAccessoryInfo> attached = m_service->passthroughAccessories(m_vmID);
    QSet<quint64> attachedIDs;
    for (const USBAccessoryInfo &info : attached)
        attachedIDs.insert(info.id);
    const QSet<quint64> elsewhere = m_service->passthroughAccessoryIDs(m_vmID);

    QList<USBAccessoryInfo> listed;
    QSet<quint64> seen;
    // When the host list repeats an id, its first entry is kept.
    for (const USBAccessoryInfo &info : std::as_const(m_accessories)) {
        if (!seen.contains(info.id)) {
            seen.insert(info.id);
            listed.append(info);
        }
    }
    // A device this VM holds is listed even when the host's list has lost it, so it can be
    // taken back.
    for (const USBAccessoryInfo &info : attached) {
        if (!seen.contains(info.id)) {
            seen.insert(info.id);
            listed.append(info);
        }
    }
    // stable_sort keeps equal names in listing order, host devices first and devices only this VM
    // holds after them.
    std::stable_sort(listed.begin(), listed.end(), [](const USBAccessoryInfo &a, const USBAccessoryInfo &b) {
        return localizedStandardCompare(a.name, b.name) < 0;
    });

    QList<Row> rows;
    rows.reserve(listed.size());
    for (const USBAccessoryInfo &info : std::as_const(listed)) {
        Row row;
        row.accessory = info;
        // Held by this VM is checked first, so an id found in both sets shows as attached.
        if (attachedIDs.contains(info.id))
            row.state = Row::State::attached;
        else if (elsewhere.contains(info.id))
            row.state = Row::State::inUseElsewhere;
        row.isBusy = m_busyIDs.contains(info.id);
        rows.append(row);
    }
    m_rows = rows;
    // The failure is read only while subscribed; otherwise it is cleared.
    m_browsingFailure = m_isBrowsing ? m_service->browsingFailure() : std::nullopt;
    Q_EMIT changed();
}

Task<void> USBPassthroughViewModel::toggle(Row row)
{
    return runToggle(QPointer<USBPassthroughViewModel>(this), m_service, std::move(row));
}

Task<void> USBPassthroughViewModel::runToggle(QPointer<USBPassthroughViewModel> self,
                                              USBPassthroughServiceProtocol *service, Row row)
{
    if (!self)
        co_return;
    const quint64 id = row.accessory.id;
    // The row is the caller's copy, so its state is the one from when it was built.
    if (self->m_busyIDs.contains(id) || row.state == Row::State::inUseElsewhere)
        co_return;
    // Marking the id busy before the await blocks a second toggle of the same device and shows the
    // row as busy.
    self->m_busyIDs.insert(id);
    self->m_errorMessage.reset();
    self->rebuildRows();
    // The id is copied before the await, and the service comes in as a parameter, so the call
    // itself does not go through the model.
    const QUuid vmID = self->m_vmID;
    std::optional<QString> failure;
    try {
        if (row.state == Row::State::attached)
            co_await service->detachUSBAccessory(id, vmID);
        else
            co_await service->attachUSBAccessory(id, vmID);
    } catch (const CancelledError &) {
    } catch (...) {
        failure = ErrorInfo::from(std::current_exception()).description;
    }
    // If the model died during the await, there is no busy mark or error left to update.
    if (!self)
        co_return;
    // A success keeps the error cleared at the start; only a failure sets it.
    if (failure)
        self->m_errorMessage = failure;
    self->m_busyIDs.remove(id);
    self->rebuildRows();
}

} // namespace halvane
