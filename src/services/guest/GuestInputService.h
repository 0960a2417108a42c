#pragma once

#include "core/async/Clock.h"
#include "core/errors/Error.h"
#include "core/logging/Logger.h"
#include "engine/GuestDisplaySource.h"
#include "engine/qemu/GuestDisplayTransport.h"
#include "services/guest/GuestInputServicing.h"

#include <QString>

#include <functional>
#include <memory>

namespace halvane {

class VMEngineProtocol;

// Plays an input plan (GuestInputPlan.h) on the screen of a running Windows guest, through a
// display connection of its own for each call, and tells the caller the screen's size. QEMU's
// display is reached over RFB or over its D-Bus display; guests on the Virtualization
// framework offer no way to inject input from outside and are refused.
//
// Main thread. perform() suspends at the connection and at every pause of the plan; calls are
// not serialised, so two calls for one VM each open a connection and their events may
// interleave in the guest. Every path closes the call's connection before it returns:
// success, a refused plan, a failed connection and cancellation.
class GuestInputService final : public GuestInputServicing
{
public:
    static inline const QString LogCategory = QStringLiteral("GuestInputService");
    // Connecting and waiting for the first frame each.
    static constexpr double connectTimeoutSeconds = 10;
    static constexpr double firstFrameTimeoutSeconds = 10;
    // Left after the last action, so the last events leave before the connection closes.
    static constexpr Milliseconds settleTime{100};

    // The message is the sentence an automation client reads.
    class InputError final : public Error
    {
    public:
        explicit InputError(QString message) : m_message(std::move(message)) {}

        static inline const QString Domain = QStringLiteral("com.halvane.guest.input");

        const QString &message() const { return m_message; }
        QString domain() const override { return Domain; }
        int code() const override { return 1; }
        QString description() const override { return m_message; }
        void raise() const override { throw *this; }
        InputError *clone() const override { return new InputError(*this); }

        bool operator==(const InputError &other) const { return m_message == other.m_message; }

    private:
        QString m_message;
    };

    // A new, unconnected display connection for a QEMU display source and the operation that
    // connects it within a time limit in seconds.
    struct DisplayConnection
    {
        std::shared_ptr<GuestDisplayTransport> transport;
        std::function<Task<void>()> connect;
    };
    using Connector = std::function<DisplayConnection(const GuestDisplaySource &source, double timeoutSeconds)>;

    // An RFB client for a vnc source, the D-Bus display client (attached through the guest's
    // QMP socket) for a dbus source.
    static DisplayConnection openDisplay(const GuestDisplaySource &source, double timeoutSeconds);

    // `engine` finds a VM's display handle and `clock` paces the plan; both must outlive the
    // service.
    GuestInputService(VMEngineProtocol &engine, Logger logger, Clock *clock = &Clock::system(),
                      Connector connector = &GuestInputService::openDisplay);

    static QString unsupportedMessage(const VMRecord &vm);

    // Connects to `vm`'s display, waits for its first frame, checks every pointer position
    // against the screen, plays `plan` with its pauses, waits settleTime and closes. Throws
    // InputError (not running, not a QEMU display, a position off the screen, a negative
    // pause), the connection's or first frame's own error, or CancelledError; the rest of the
    // plan is then not sent.
    Task<GuestScreenSize> perform(QList<GuestInputAction> plan, std::shared_ptr<VMRecord> vm) override;

private:
    VMEngineProtocol &m_engine;
    Logger m_logger;
    Clock *m_clock;
    Connector m_connector;
};

} // namespace halvane
