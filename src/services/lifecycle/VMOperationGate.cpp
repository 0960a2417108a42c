/*
 * Records which VMs are busy and which of them are suspending, announcing each change with a
 * will-change signal before it and a changed signal after it. claim() calls begin() first, so a
 * refused claim throws before any Claim exists.
 */
#include "services/lifecycle/VMOperationGate.h"

#include "models/HalvaneError.h"

namespace halvane {

VMOperationGate::Claim::Claim(Claim &&other) noexcept
    : m_gate(std::exchange(other.m_gate, nullptr)), m_id(other.m_id)
{
}

VMOperationGate::Claim &VMOperationGate::Claim::operator=(Claim &&other) noexcept
{
    if (this != &other) {
        // Frees the VM this claim held before taking over the other's, so a reassigned claim
        // leaves no VM marked busy.
        release();
        m_gate = std::exchange(other.m_gate, nullptr);
        m_id = other.m_id;
    }
    return *this;
}

void VMOperationGate::Claim::release()
{
    // Clearing the pointer first makes a second release, or the destructor after an explicit one,
    // do nothing.
    if (VMOperationGate *gate = std::exchange(m_gate, nullptr))
        gate->release(m_id);
}

VMOperationGate::VMOperationGate(QObject *parent) : QObject(parent) {}

VMOperationGate &VMOperationGate::shared()
{
    static VMOperationGate *const instance = new VMOperationGate();
    return *instance;
}

void VMOperationGate::begin(const QUuid &id, const QString &vmName, Work work)
{
    if (m_busyVMIDs.contains(id))
        throw HalvaneError::vmBusy(vmName);
    Q_EMIT busyVMIDsWillChange();
    m_busyVMIDs.insert(id);
    if (work == Work::suspending)
        m_suspendingVMIDs.insert(id);
    Q_EMIT busyVMIDsChanged(m_busyVMIDs);
}

void VMOperationGate::release(const QUuid &id)
{
    if (!m_busyVMIDs.contains(id))
        return;
    Q_EMIT busyVMIDsWillChange();
    m_busyVMIDs.remove(id);
    // Removing from both sets keeps every suspending VM also a busy one.
    m_suspendingVMIDs.remove(id);
    Q_EMIT busyVMIDsChanged(m_busyVMIDs);
}

VMOperationGate::Claim VMOperationGate::claim(const QUuid &id, const QString &vmName, Work work)
{
    begin(id, vmName, work);
    return Claim(this, id);
}

} // namespace halvane
