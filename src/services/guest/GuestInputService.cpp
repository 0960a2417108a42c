/*
 * Sends an input plan to a running guest's display. It checks the plan, finds the VM's display
 * through the engine, opens a D-Bus or RFB connection through the injected connector, and waits
 * for a first frame whose size bounds every pointer coordinate. Only once all checks pass are the
 * key, pointer and pause actions replayed in order, followed by a settle delay. The connection is
 * closed however the call ends, including when an error is thrown.
 */
#include "services/guest/GuestInputService.h"

#include "engine/VMEngineProtocol.h"
#include "engine/qemu/dbus/DBusDisplayConnection.h"
#include "engine/qemu/vnc/RFBConnection.h"
#include "models/VMRecord.h"
#include "engine/qemu/vnc/HostFramebufferCapture.h"

namespace halvane {

namespace {

// Closes the call's connection however the call ends.
class ConnectionCloser
{
public:
    // A null transport is allowed; the destructor then does nothing.
    explicit ConnectionCloser(std::shared_ptr<GuestDisplayTransport> transport) : m_transport(std::move(transport)) {}
    ~ConnectionCloser()
    {
        if (m_transport)
            m_transport->close();
    }
    // Copying is disabled so that only one closer owns the close of a given connection.
    ConnectionCloser(const ConnectionCloser &) = delete;
    ConnectionCloser &operator=(const ConnectionCloser &) = delete;

private:
    std::shared_ptr<GuestDisplayTransport> m_transport;
};

// The parameters are taken by value, so the connection and socket path live in the coroutine frame
// for as long as the connect runs.
Task<void> connectRFB(std::shared_ptr<RFBConnection> connection, QString socketPath, double timeoutSeconds)
{
    Task<void> connecting = connection->connect(socketPath, timeoutSeconds);
    co_await connecting;
}

Task<void> connectDBus(std::shared_ptr<DBusDisplayConnection> connection, QString qmpSocketPath,
                       double timeoutSeconds)
{
    Task<void> connecting = connection->connect(qmpSocketPath, timeoutSeconds);
    co_await connecting;
}

} // namespace

GuestInputService::DisplayConnection GuestInputService::openDisplay(const GuestDisplaySource &source,
                                                                    double timeoutSeconds)
{
    // A D-Bus display connects through the QMP socket. Every other kind gets an RFB connection on
    // the display socket; perform() has already turned away virtualization displays.
    if (source.kind() == GuestDisplaySource::Kind::dbus) {
        const auto connection = std::make_shared<DBusDisplayConnection>();
        const QString qmpSocketPath = source.qmpSocketPath();
        // Nothing connects yet: the returned function starts the connection only when it is
        // called, and each call starts a new attempt.
        return {connection, [connection, qmpSocketPath, timeoutSeconds] {
                    return connectDBus(connection, qmpSocketPath, timeoutSeconds);
                }};
    }
    const auto connection = std::make_shared<RFBConnection>();
    const QString socketPath = source.socketPath();
    return {connection, [connection, socketPath, timeoutSeconds] {
                return connectRFB(connection, socketPath, timeoutSeconds);
            }};
}

// The connector decides how perform() opens a display for a given source and timeout.
GuestInputService::GuestInputService(VMEngineProtocol &engine, Logger logger, Clock *clock, Connector connector)
    : m_engine(engine), m_logger(std::move(logger)), m_clock(clock), m_connector(std::move(connector))
{
}

QString GuestInputService::unsupportedMessage(const VMRecord &vm)
{
    return QStringLiteral("Keyboard and mouse input is only available for Windows VMs; drive '") + vm.name()
           + QStringLiteral("' with exec_shell instead.");
}

Task<GuestScreenSize> GuestInputService::perform(QList<GuestInputAction> plan, std::shared_ptr<VMRecord> vm)
{
    for (const GuestInputAction &action : plan) {
        // Negative pauses are rejected before the engine or display is touched, so a bad plan
        // costs no connection.
        if (action.kind == GuestInputAction::Kind::pause && action.milliseconds < 0)
            throw InputError(QStringLiteral("An input plan cannot hold a negative pause (%1 ms).").arg(action.milliseconds));
    }

    const std::optional<GuestDisplayHandle> handle = m_engine.displayHandle(vm->id());
    if (!handle) {
        throw InputError(QStringLiteral("VM '") + vm->name()
                         + QStringLiteral("' is not running, so there is no display to send input to. Start it first "
                                          "with start_vm."));
    }
    // Only displays that this service can reach by D-Bus or RFB go further; a virtualization
    // display gets the unsupported message.
    if (handle->source.kind() == GuestDisplaySource::Kind::virtualization)
        throw InputError(unsupportedMessage(*vm));

    const DisplayConnection connection = m_connector(handle->source, connectTimeoutSeconds);
    // Declared before any suspension, so the transport is closed when an error is thrown or the
    // coroutine is destroyed.
    const ConnectionCloser closer(connection.transport);
    // The service may be gone when the plan ends; what the call needs is kept here.
    Clock *clock = m_clock;
    const Logger logger = m_logger;
    Task<GuestDisplayImage> capturing =
        HostFramebufferCapture::firstFrame(connection.transport, firstFrameTimeoutSeconds, connection.connect, *clock);
    // The first frame's width and height are taken as the screen size that bounds every pointer
    // coordinate.
    const GuestDisplayImage frame = co_await capturing;
    const GuestScreenSize size{frame.width, frame.height};

    for (const GuestInputAction &action : plan) {
        if (action.kind != GuestInputAction::Kind::pointer)
            continue;
        // Bounds are exclusive at the far edge: on a 1024×768 screen, x may be 0 to 1023, so
        // (1024, 0) is rejected. Every pointer action is checked before any event is sent.
        if (action.x < 0 || action.y < 0 || action.x >= size.width || action.y >= size.height) {
            throw InputError(QStringLiteral("(%1, %2) is outside the guest screen, which is %3\u00D7%4 pixels. "
                                            "Coordinates are pixels of the image screenshot returns.")
                                 .arg(action.x)
                                 .arg(action.y)
                                 .arg(size.width)
                                 .arg(size.height));
        }
    }

    for (const GuestInputAction &action : plan) {
        switch (action.kind) {
        case GuestInputAction::Kind::key:
            connection.transport->sendKey(action.key, action.down);
            break;
        case GuestInputAction::Kind::pointer:
            connection.transport->sendPointer(action.buttonMask, action.x, action.y);
            break;
        case GuestInputAction::Kind::pause:
            // Pauses wait on the injected clock rather than blocking the thread.
            co_await clock->sleep(Milliseconds(action.milliseconds));
            break;
        }
    }
    // After the last action there is one more wait, the settle time, before the call reports
    // success.
    co_await clock->sleep(settleTime);
    logger.info(QStringLiteral("Sent %1 input actions to %2").arg(plan.size()).arg(vm->name()));
    co_return size;
}

} // namespace halvane
