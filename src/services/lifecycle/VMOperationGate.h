#pragma once

#include "core/async/Task.h"
#include "core/logging/Logger.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <type_traits>

namespace halvane {

// The application-wide record of which VMs are inside an exclusive operation: work that
// rewrites or copies a VM's bundle or saved state (suspend, delete, disk reclamation,
// configuration updates, clone, backup, snapshots) and must overlap neither another such
// operation nor a power action on the same VM. Power actions only read busyVMIDs() and
// refuse while their VM is in it.
//
// A VM is busy exactly while one holder has it; there is no count, so a second begin() for
// the same VM fails, also from the holder itself. Nothing times out. Lives on the GUI
// thread and is only touched there.
class VMOperationGate final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QSet<QUuid> busyVMIDs READ busyVMIDs NOTIFY busyVMIDsChanged)

public:
    static inline const QString LogCategory = QStringLiteral("VMOperationGate");

    // Releases its VM when destroyed, unless released or moved from before. Holds the gate
    // weakly: a gate destroyed first is not touched.
    class Claim
    {
    public:
        Claim() = default;
        Claim(Claim &&other) noexcept;
        Claim &operator=(Claim &&other) noexcept;
        Claim(const Claim &) = delete;
        Claim &operator=(const Claim &) = delete;
        ~Claim() { release(); }

        void release();

    private:
        friend class VMOperationGate;
        Claim(VMOperationGate *gate, const QUuid &id) : m_gate(gate), m_id(id) {}

        QPointer<VMOperationGate> m_gate;
        QUuid m_id;
    };

    // What a holder does, where the windows name it: a suspend shows as suspending wherever
    // the VM's state is named, whoever asked for it. Every other operation is `other`.
    enum class Work { other, suspending };

    explicit VMOperationGate(QObject *parent = nullptr);

    // The application's gate, made on first use and kept for the whole run.
    static VMOperationGate &shared();

    const QSet<QUuid> &busyVMIDs() const { return m_busyVMIDs; }
    bool isBusy(const QUuid &id) const { return m_busyVMIDs.contains(id); }
    // The VM's state is being saved to disk: its holder is a suspend.
    bool isSuspending(const QUuid &id) const { return m_suspendingVMIDs.contains(id); }

    // Marks the VM busy with `work`, or throws HalvaneError::vmBusy(vmName) and leaves the
    // current holder in place. `vmName` only names the VM in the error; the identifier is the
    // identity.
    void begin(const QUuid &id, const QString &vmName, Work work = Work::other);
    // Makes the VM free again. A VM that is not busy is left as it is, without notice.
    void release(const QUuid &id);
    // begin(), with the release tied to the returned object's lifetime, so that it runs on
    // every way out of the caller's operation.
    [[nodiscard]] Claim claim(const QUuid &id, const QString &vmName, Work work = Work::other);

    // Runs `body` (a callable returning a Task) with the VM busy and gives its result. When
    // the VM is busy already, throws vmBusy without calling `body`. The VM is released when
    // the body returns, throws or is cancelled, and the body's error is passed on unchanged.
    template<typename Body>
    auto perform(QUuid id, QString vmName, Body body)
        -> Task<typename std::invoke_result_t<Body &>::ValueType>;

Q_SIGNALS:
    // Sent before every change of busyVMIDs(), while it still holds the old set.
    void busyVMIDsWillChange();
    // Sent after every change, with the new set; isSuspending() changes only with it.
    void busyVMIDsChanged(const QSet<QUuid> &busyVMIDs);

private:
    QSet<QUuid> m_busyVMIDs;
    QSet<QUuid> m_suspendingVMIDs;
    Logger m_logger{LogCategory};
};

template<typename Body>
auto VMOperationGate::perform(QUuid id, QString vmName, Body body)
    -> Task<typename std::invoke_result_t<Body &>::ValueType>
{
    using Value = typename std::invoke_result_t<Body &>::ValueType;

    // Released when this frame ends, before the caller resumes: a caller that starts the
    // next operation at once finds the VM free. The claim follows the gate weakly, so a gate
    // gone meanwhile is not touched.
    Claim held = claim(id, vmName);
    m_logger.debug(QStringLiteral("VM %1 is busy").arg(vmName));
    Task<Value> task = body();
    if constexpr (std::is_void_v<Value>) {
        co_await task;
    } else {
        Value value = co_await task;
        co_return value;
    }
}

} // namespace halvane
