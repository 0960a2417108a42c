/*
 * Forwards each member of the engine interface unchanged to a wrapped engine held by reference, so
 * a test subclass overrides only the members whose answers must differ and keeps the real engine's
 * behaviour for the rest. The decorator owns nothing and keeps no state of its own: each task,
 * stream, hold and optional it returns comes straight from the inner engine, and calls reach it in
 * the order the caller makes them.
 */
#pragma once

// An engine that hands every call to a real engine; a test overrides the one member whose
// answer it needs to differ (an engine that keeps a saved state, or gives no status stream).

#include "engine/VMEngineProtocol.h"

namespace halvane::test {

class EngineDecorator : public VMEngineProtocol
{
public:
    // `inner` must outlive the decorator.
    explicit EngineDecorator(VMEngineProtocol &inner) : m_inner(inner) {}

    // Lets an overriding member call through to the real engine for part of its answer; it is
    // const yet gives a non-const reference because only the reference is stored.
    VMEngineProtocol &inner() const { return m_inner; }

    Task<void> launch(QUuid id, VMBundle bundle, VMAttachments attachments) override
    {
        // The by-value bundle and attachments are moved on, so they must not be read here after
        // this call.
        return m_inner.launch(id, std::move(bundle), std::move(attachments));
    }
    Task<void> stop(QUuid id, bool force) override { return m_inner.stop(id, force); }
    Task<void> requestShutdown(QUuid id) override { return m_inner.requestShutdown(id); }
    Task<void> pause(QUuid id) override { return m_inner.pause(id); }
    Task<void> resume(QUuid id) override { return m_inner.resume(id); }
    Task<void> saveState(QUuid id, QString path) override { return m_inner.saveState(id, std::move(path)); }
    bool canSaveStateNow(VMOSType os) override { return m_inner.canSaveStateNow(os); }
    std::optional<QString> saveStateBlocker(const QUuid &id) override { return m_inner.saveStateBlocker(id); }
    Task<void> refreshSaveStateBlocker(QUuid id) override { return m_inner.refreshSaveStateBlocker(id); }
    void withdrawForcedStop(const QUuid &id) override { m_inner.withdrawForcedStop(id); }
    // The hold is returned just as the inner engine makes it, so when and how it is released is
    // decided there.
    ForcedStopHold holdForcedStop(const QUuid &id) override { return m_inner.holdForcedStop(id); }
    bool isRunningWithCloudInitSeed(const QUuid &id) override { return m_inner.isRunningWithCloudInitSeed(id); }
    bool isRunningWithInstallerImage(const QUuid &id) override { return m_inner.isRunningWithInstallerImage(id); }
    std::optional<int> guestSSHForwardPort(const QUuid &id) override
    {
        return m_inner.guestSSHForwardPort(id);
    }
    std::optional<bool> launchRestoredSavedState(const QUuid &id) override
    {
        return m_inner.launchRestoredSavedState(id);
    }
    std::optional<FreshStartReason> launchFreshStartReason(const QUuid &id) override
    {
        return m_inner.launchFreshStartReason(id);
    }
    bool guestAgentHasAnswered(const QUuid &id) override { return m_inner.guestAgentHasAnswered(id); }
    Task<void> attachSystemDiskOverlay(QUuid id, QString overlayPath, QString movedPreviousLayerTo,
                                       std::optional<ParentRewrite> parentRewrite) override
    {
        return m_inner.attachSystemDiskOverlay(id, std::move(overlayPath), std::move(movedPreviousLayerTo),
                                               std::move(parentRewrite));
    }
    std::optional<VMStatus> status(const QUuid &id) override { return m_inner.status(id); }
    // Overriding only this member leaves status() and stopReason() answered by the real engine, so
    // a test that hides the stream still sees current status through those.
    std::optional<AsyncStream<VMStatus>> statusUpdates(const QUuid &id) override { return m_inner.statusUpdates(id); }
    std::optional<VMStopReason> stopReason(const QUuid &id) override { return m_inner.stopReason(id); }
    std::optional<QString> macAddress(const QUuid &id) override { return m_inner.macAddress(id); }
    Task<std::unique_ptr<GuestAgentChannel>> connectToGuestAgent(QUuid id) override
    {
        return m_inner.connectToGuestAgent(id);
    }
    std::optional<QString> agentReportedAddress(const QUuid &id) override { return m_inner.agentReportedAddress(id); }
    Task<void> refreshAgentReportedAddress(QUuid id) override { return m_inner.refreshAgentReportedAddress(id); }
    std::optional<GuestDisplayHandle> displayHandle(const QUuid &id) override { return m_inner.displayHandle(id); }
    QList<QUuid> runningVMIDs() override { return m_inner.runningVMIDs(); }
    bool hasRunningVMs() override { return m_inner.hasRunningVMs(); }
    Task<void> shutdownAll(double timeoutSeconds) override { return m_inner.shutdownAll(timeoutSeconds); }

private:
    // Not owned: nothing here checks that the inner engine is still alive, and a copied decorator
    // forwards to the same engine.
    VMEngineProtocol &m_inner;
};

} // namespace halvane::test
