/*
 * Attaches to a QEMU D-Bus display: a fresh QMP client hands QEMU one end of a socket pair as a
 * display client, that connection is authenticated, then a second pair is registered as a listener
 * that QEMU calls with scanouts, updates and cursor changes. Everything shared lives in a Core
 * held by shared_ptr; the connections' threads reach it through plain pointers, with `lock`
 * guarding which connections may be used and `callbackLock` guarding the owner's callbacks. Frames
 * are turned into images and queued to the application's thread one at a time, with later updates
 * merged into the next frame. Keys, pointer and resolution requests go back over the display
 * connection, and whichever connection ends first reports the single disconnect.
 */
#include "engine/qemu/dbus/DBusDisplayConnection.h"

#include "core/errors/Error.h"
#include "core/logging/Logger.h"
#include "engine/qemu/QMPConnection.h"
#include "engine/qemu/UnixFDPassing.h"
#include "engine/qemu/dbus/DBusConnection.h"
#include "engine/qemu/dbus/DBusDisplayListenerCall.h"
#include "engine/qemu/dbus/DBusDisplaySurface.h"
#include "engine/qemu/dbus/PCScanCodeMap.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/socket.h>
#include <unistd.h>

namespace halvane {

namespace {

// The console interface takes listener registration and UI info; the keyboard and mouse interfaces
// take input sent without waiting for replies.
const QString consoleInterface = QStringLiteral("org.qemu.Display1.Console");
const QString keyboardInterface = QStringLiteral("org.qemu.Display1.Keyboard");
const QString mouseInterface = QStringLiteral("org.qemu.Display1.Mouse");

// Pixman a8r8g8b8 with the "alpha bits" nibble forced on: admits it and x8r8g8b8 (0x20020888).
constexpr quint32 acceptedFormat = 0x20028888;

// Pairs one bit of the pointer's button mask with QEMU's button number; sendPointer walks the
// table in order to turn mask changes into Press and Release calls.
struct ButtonBit
{
    quint8 bit;
    quint32 button; // QEMU's input button number
};

// Side and extra buttons (5, 6) have no mask bit; mask bit 0x80 has no button.
constexpr ButtonBit buttons[] = {
    {0x01, 0}, // left
    {0x02, 1}, // middle
    {0x04, 2}, // right
    {0x08, 3}, // wheel up
    {0x10, 4}, // wheel down
    {0x20, 7}, // wheel left
    {0x40, 8}, // wheel right
};

// Set while this thread runs one of the owner's callbacks from a connection's thread.
thread_local int t_callbackDepth = 0;

// Held for the length of each callback into the owner from a connection's thread, so the
// destructor can tell that it is running inside such a callback.
struct CallbackScope
{
    CallbackScope() { ++t_callbackDepth; }
    ~CallbackScope() { --t_callbackDepth; }
};

// One descriptor, closed when it goes unless taken.
class OwnedFD
{
public:
    // Owns `fd` from construction; -1 means empty.
    explicit OwnedFD(int fd = -1) : m_fd(fd) {}
    ~OwnedFD() { reset(); }
    OwnedFD(OwnedFD &&other) noexcept : m_fd(other.take()) {}
    // Self-assignment is skipped because reset() would close the descriptor before take() could
    // move it.
    OwnedFD &operator=(OwnedFD &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = other.take();
        }
        return *this;
    }

    int get() const { return m_fd; }
    // Hands the descriptor to the caller and leaves this empty, so the destructor no longer closes
    // it.
    int take() { return std::exchange(m_fd, -1); }
    void reset()
    {
        // Only non-negative values are closed, so an empty or taken OwnedFD closes nothing.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// The two ends of one socketpair: `mine` becomes a DBusConnection, `theirs` is passed to QEMU and
// then closed here.
struct SocketPair
{
    OwnedFD mine;
    OwnedFD theirs;
};

// Both ends close-on-exec from the start. Writes use MSG_NOSIGNAL, Linux's stand-in for a
// socket-wide "no SIGPIPE" option.
SocketPair makeSocketPair()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        // An errno of 0 after a failure becomes EIO, so the thrown error always carries a non-zero
        // number.
        const int number = errno != 0 ? errno : EIO;
        throw PlatformError(UnixFDPassing::PosixDomain, number,
                            QString::fromLocal8Bit(std::strerror(number)));
    }
    // Both ends are wrapped at once, so each closes with the pair unless taken.
    SocketPair pair;
    pair.mine = OwnedFD(ends[0]);
    pair.theirs = OwnedFD(ends[1]);
    return pair;
}

// Builds a method call to the console object; callers pass 0 for calls that wait for a reply and
// noReplyExpected for input given to send().
DBusMessage consoleCall(const QString &interface, const QString &member,
                        std::vector<DBusValue> body, quint8 flags)
{
    DBusMessage message;
    message.kind = DBusMessage::Kind::methodCall;
    message.flags = flags;
    message.path = DBusDisplayConnection::consolePath;
    message.interface = interface;
    message.member = member;
    message.body = std::move(body);
    return message;
}

// The SetUIInfo body: two uint16 and two int32 zero fields, then width and height with negatives
// clamped to 0; for example a width of -5 is sent as 0 and 1920 as 1920.
std::vector<DBusValue> setUIInfoBody(GuestResolution resolution)
{
    const auto clamp = [](int value) { return quint32(std::max(value, 0)); };
    return {DBusValue::uint16(0), DBusValue::uint16(0), DBusValue::int32(0), DBusValue::int32(0),
            DBusValue::uint32(clamp(resolution.width)),
            DBusValue::uint32(clamp(resolution.height))};
}

// The Interfaces property value: a string array with the map interface as its one element, used by
// both GetInterfaces and GetAll.
DBusValue supportedInterfaces()
{
    return DBusValue::array(DBusType::basic(DBusType::Kind::string),
                            {DBusValue::string(DBusDisplayListenerCall::mapInterface)});
}

} // namespace

// Shared by the object, its coroutines and the frames on their way to the GUI thread. The
// connections' threads hold only a plain pointer: the connections belong to the core and are
// destroyed (their threads stopped) first when it goes, so nothing runs on them afterwards.
struct DBusDisplayConnection::Core
{
    // `clock` is passed to every connection and QMP client this core makes, so it must outlive
    // them all.
    explicit Core(Clock &clockToUse) : logger(QStringLiteral("DBusDisplay")), clock(clockToUse) {}

    // Clears the usable pointers and moves the owned connections out under the lock, then destroys
    // them outside it: each connection's destructor stops its thread, and a handler running there
    // may be waiting on `lock`. The listener goes first, so no listener call touches the surface
    // when it is reset last.
    ~Core()
    {
        std::unique_ptr<DBusConnection> listenerGoing;
        std::unique_ptr<DBusConnection> displayGoing;
        {
            std::lock_guard guard(lock);
            bus = nullptr;
            listener = nullptr;
            listenerGoing = std::move(ownedListener);
            displayGoing = std::move(ownedDisplay);
        }
        listenerGoing.reset();
        displayGoing.reset();
        surface.reset();
    }

    // Callbacks -----------------------------------------------------------------------------

    template<typename Callback>
    Callback callback(const Callback &field) const
    {
        // Returns a copy taken under callbackLock, so the caller invokes it without the lock held
        // and a setter or the destructor cannot change it during the call.
        std::lock_guard guard(callbackLock);
        return field;
    }

    // Reports at most one disconnect for both connections: the first close handler sets
    // didReportDisconnect and later ones return. The callback is read after the flag, so after the
    // destructor has cleared callbacks nothing is reported. A clean end (no error) is passed as an
    // empty exception_ptr.
    void reportDisconnect(const std::optional<DBusConnectionError> &error)
    {
        {
            std::lock_guard guard(lock);
            if (didReportDisconnect)
                return;
            didReportDisconnect = true;
        }
        const DisconnectCallback report = callback(onDisconnect);
        if (report) {
            CallbackScope scope;
            report(error ? std::make_exception_ptr(*error) : std::exception_ptr());
        }
    }

    // Listener thread -----------------------------------------------------------------------

    DBusConnection::MethodResult handleListenerCall(const DBusMessage &message);
    void scheduleFrame();
    void replaceSurface(std::unique_ptr<DBusDisplaySurface> next);
    void defineCursor(const DBusDisplayListenerCall::CursorDefine &shape);
    void setCursorVisible(bool visible);

    // These plain pointers are non-null only while the connection may be used; closeConnections()
    // clears them first, so other threads stop sending before the close.
    DBusConnection *currentListener()
    {
        std::lock_guard guard(lock);
        return listener;
    }
    DBusConnection *currentBus()
    {
        std::lock_guard guard(lock);
        return bus;
    }

    // Marks the close and takes both pointers under the lock so nobody can pick them up
    // afterwards, then closes outside the lock; a repeated call finds null pointers and closes
    // nothing.
    void closeConnections()
    {
        DBusConnection *display;
        DBusConnection *listening;
        {
            std::lock_guard guard(lock);
            closeRequested = true;
            display = std::exchange(bus, nullptr);
            listening = std::exchange(listener, nullptr);
        }
        // Each close runs on that connection's thread and returns once it has ended; their
        // close handlers report the disconnect.
        if (listening)
            listening->close();
        if (display)
            display->close();
    }

    // Polled by connectCore at its checkpoints, so a close() during connecting tears down whatever
    // has been installed so far.
    bool isCloseRequested()
    {
        std::lock_guard guard(lock);
        return closeRequested;
    }

    // Input is sent with noReplyExpected and nothing is reported back; while no display connection
    // is usable it is dropped.
    void send(const QString &interface, const QString &member, std::vector<DBusValue> body)
    {
        if (DBusConnection *display = currentBus())
            display->send(consoleCall(interface, member, std::move(body),
                                      DBusMessage::noReplyExpected));
    }

    Logger logger;
    Clock &clock;
    // Frames capture this weakly, so a delivery still queued after the core is gone does nothing.
    std::weak_ptr<Core> self;

    mutable std::mutex callbackLock;
    FrameCallback onFrame;
    ResizeCallback onResize;
    DisconnectCallback onDisconnect;
    CursorCallback onCursor;
    // Called with checkpoint number 1, 2 or 3 before each close-request check in connectCore.
    std::function<void(int)> connectCheckHook;

    // Guarded by `lock`, never held while calling out or waiting.
    std::mutex lock;
    std::unique_ptr<DBusConnection> ownedDisplay;
    std::unique_ptr<DBusConnection> ownedListener;
    DBusConnection *bus = nullptr;      // the display connection while it may be used
    DBusConnection *listener = nullptr; // the listener connection while it may be used
    bool didReportDisconnect = false;
    bool closeRequested = false;
    // Set once the console answers SetUIInfo with an error reply; requestGuestResolution sends
    // nothing more afterwards.
    bool uiInfoUnsupported = false;

    // The listener's thread alone.
    std::unique_ptr<DBusDisplaySurface> surface;
    // frameInFlight is true from queuing a frame until the application's thread has delivered it
    // and posted back; frameDirty records updates seen meanwhile, so one frame is outstanding at a
    // time and the rest merge into the next.
    bool frameInFlight = false;
    bool frameDirty = false;
    std::optional<GuestCursor> cursor;
    bool cursorVisible = true;
    bool didWarnAboutFormat = false;

    // The thread of the pointer's callers.
    quint8 lastButtonMask = 0;
    // The last position sent, so an unchanged position is not sent again; empty until the first
    // pointer event.
    std::optional<std::pair<int, int>> lastPointer;
};

// Listener ----------------------------------------------------------------------------------

DBusConnection::MethodResult DBusDisplayConnection::Core::handleListenerCall(const DBusMessage &message)
{
    using Call = DBusDisplayListenerCall;
    using Result = DBusConnection::MethodResult;
    // Every descriptor that came with the call is ours to close, whatever the outcome; a
    // surface keeps a duplicate or a mapping of its own.
    struct CloseOnExit
    {
        const QList<int> &fds;
        ~CloseOnExit() { UnixFDPassing::closeAll(fds); }
    } closeOnExit{message.fds};

    // Each recognised request gets a reply, even an Update with no surface; anything unmatched
    // falls through to UnknownMethod.
    const Call::Request request = Call::parse(message);
    if (const auto *scanout = std::get_if<Call::Scanout>(&request)) {
        // The pixels are copied into a new surface, which replaces the old one and reports its
        // size before a frame is scheduled.
        replaceSurface(DBusDisplaySurface::copied(scanout->data, scanout->width, scanout->height,
                                                  scanout->stride, scanout->format));
        scheduleFrame();
        return Result::reply({});
    }
    if (const auto *update = std::get_if<Call::Update>(&request)) {
        // An update before any scanout has nothing to patch and is acknowledged without effect.
        if (surface) {
            surface->patch(update->x, update->y, update->width, update->height, update->stride,
                           update->data);
            scheduleFrame();
        }
        return Result::reply({});
    }
    if (const auto *map = std::get_if<Call::ScanoutMap>(&request)) {
        // descriptorIndex picks which of the call's descriptors holds the shared memory; that
        // descriptor is still closed on exit.
        replaceSurface(DBusDisplaySurface::mapped(message.fds.at(map->descriptorIndex),
                                                  map->offset, map->width, map->height,
                                                  map->stride, map->format));
        scheduleFrame();
        return Result::reply({});
    }
    if (std::holds_alternative<Call::UpdateMap>(request)) {
        scheduleFrame(); // the pixels are in the shared memory already
        return Result::reply({});
    }
    if (const auto *shape = std::get_if<Call::CursorDefine>(&request)) {
        defineCursor(*shape);
        return Result::reply({});
    }
    if (const auto *mouse = std::get_if<Call::MouseSet>(&request)) {
        setCursorVisible(mouse->visible);
        return Result::reply({});
    }
    // Disable and Ping only need an acknowledgement; the current surface stays.
    if (std::holds_alternative<Call::Disable>(request) || std::holds_alternative<Call::Ping>(request))
        return Result::reply({});
    // The list is wrapped in a variant, the shape of a property value.
    if (std::holds_alternative<Call::GetInterfaces>(request))
        return Result::reply({DBusValue::variant(supportedInterfaces())});
    // Only the listener interface has the Interfaces property; any other interface gets an empty
    // a{sv} dictionary.
    if (const auto *all = std::get_if<Call::GetAll>(&request)) {
        const DBusType entryType = DBusType::dictEntry(DBusType::basic(DBusType::Kind::string),
                                                       DBusType::basic(DBusType::Kind::variant));
        std::vector<DBusValue> entries;
        if (all->listener)
            entries.push_back(DBusValue::dictEntry(DBusValue::string(QStringLiteral("Interfaces")),
                                                   DBusValue::variant(supportedInterfaces())));
        return Result::reply({DBusValue::array(entryType, std::move(entries))});
    }
    // Arguments the parser rejects come back as InvalidArgs with its message.
    if (const auto *invalid = std::get_if<Call::InvalidArguments>(&request))
        return Result::error(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                             invalid->message);
    if (std::holds_alternative<Call::UnknownProperty>(request))
        return Result::error(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                             QStringLiteral("No such property"));
    // Anything unmatched is logged at debug level and answered with UnknownMethod.
    logger.debug(QStringLiteral("Unimplemented Listener method %1.%2")
                     .arg(message.interface.value_or(QString()), message.member.value_or(QString())));
    return Result::unknownMethod(message);
}

// The old surface is released before the new one takes its place; a null `next` leaves no surface
// and reports no resize, so later updates are ignored until the next scanout.
void DBusDisplayConnection::Core::replaceSurface(std::unique_ptr<DBusDisplaySurface> next)
{
    if (surface)
        surface->release();
    surface = std::move(next);
    if (!surface)
        return;
    const ResizeCallback resized = callback(onResize);
    if (resized) {
        CallbackScope scope;
        resized(int(surface->width()), int(surface->height()));
    }
}

// Runs on the listener's thread. With a frame already queued it only marks the surface dirty;
// otherwise it checks the format, makes an image and queues it to the application's thread, whose
// delivery posts back here to clear frameInFlight and, if updates arrived meanwhile, schedule the
// next frame.
void DBusDisplayConnection::Core::scheduleFrame()
{
    if (frameInFlight) {
        frameDirty = true;
        return;
    }
    if (!surface)
        return;
    // Only the a8r8g8b8/x8r8g8b8 pair passes: or-ing 0x8000 into 0x20020888 gives 0x20028888, the
    // accepted value; any other format is logged once and its frames dropped.
    if ((surface->format() | 0x8000) != acceptedFormat) {
        if (!didWarnAboutFormat) {
            didWarnAboutFormat = true;
            logger.error(QStringLiteral("Unsupported pixel format 0x%1")
                             .arg(QString::number(surface->format(), 16).toUpper()));
        }
        return;
    }
    // With no image nothing is queued and frameInFlight stays false, so the next update tries
    // again.
    std::optional<GuestDisplayImage> image = surface->makeImage();
    if (!image)
        return;
    QCoreApplication *application = QCoreApplication::instance();
    // No listener (a close is under way) or no application object: nothing is queued and
    // frameInFlight stays false.
    if (!currentListener() || !application)
        return;
    frameInFlight = true;
    frameDirty = false;
    // The frame callback is captured when the frame is queued, not when it is delivered.
    const FrameCallback deliver = callback(onFrame);
    const std::weak_ptr<Core> weak = self;
    auto delivery = [weak, deliver, image = std::move(*image)] {
        const std::shared_ptr<Core> core = weak.lock();
        if (!core)
            return; // the object is gone: nobody to show the frame to
        if (deliver)
            deliver(image);
        // If the listener has closed meanwhile, frameInFlight stays set and that connection
        // schedules no more frames.
        DBusConnection *listening = core->currentListener();
        if (!listening)
            return;
        Core *raw = core.get();
        // Posted to the listener's thread because frameInFlight and frameDirty belong to that
        // thread alone.
        listening->perform([raw] {
            raw->frameInFlight = false;
            if (raw->frameDirty)
                raw->scheduleFrame();
        });
    };
    QMetaObject::invokeMethod(application, std::move(delivery), Qt::QueuedConnection);
}

// A shape that makeCursor rejects stores no cursor, which is then reported as none. While the
// cursor is hidden the shape is only stored and is reported once MouseSet shows it again.
void DBusDisplayConnection::Core::defineCursor(const DBusDisplayListenerCall::CursorDefine &shape)
{
    cursor = makeCursor(shape.width, shape.height, shape.hotX, shape.hotY, shape.data);
    if (!cursorVisible)
        return;
    const CursorCallback report = callback(onCursor);
    if (report) {
        CallbackScope scope;
        report(cursor);
    }
}

// Only a change is reported: hiding reports no cursor, showing reports the last stored shape.
void DBusDisplayConnection::Core::setCursorVisible(bool visible)
{
    if (visible == cursorVisible)
        return;
    cursorVisible = visible;
    const CursorCallback report = callback(onCursor);
    if (report) {
        CallbackScope scope;
        report(visible ? cursor : std::nullopt);
    }
}

// Connecting --------------------------------------------------------------------------------

namespace {

using CorePointer = std::shared_ptr<DBusDisplayConnection::Core>;

// The listener's handshake and start, run alongside the registration call: QEMU answers the
// call and then runs its side of the handshake before it serves anything else. Gives the
// failure instead of throwing it, so a task nobody awaits any more logs nothing.
Task<std::exception_ptr> authenticateListener(CorePointer core, DBusConnection *listener)
{
    Q_UNUSED(core); // keeps the connection alive while the handshake runs
    try {
        // Five seconds for the whole handshake; start() runs only after it succeeds, so the
        // listener handles no calls before authentication.
        Task<void> handshake = listener->authenticate(5);
        co_await handshake;
        listener->start();
    } catch (...) {
        // connectCore rethrows this only after the registration call has succeeded.
        co_return std::current_exception();
    }
    co_return std::exception_ptr();
}

// Plain functions, not coroutine bodies: GCC 12 can miscompile capturing lambdas made inside
// a coroutine.
void installDisplay(DBusDisplayConnection::Core *core, std::unique_ptr<DBusConnection> display)
{
    // onClose is set before start(), as DBusConnection requires.
    display->setOnClose([core](const std::optional<DBusConnectionError> &error) {
        core->reportDisconnect(error);
    });
    display->start();
    // Published under `lock` only after start(), so `bus` never points at a connection that is not
    // yet receiving.
    std::lock_guard guard(core->lock);
    core->bus = display.get();
    core->ownedDisplay = std::move(display);
}

DBusConnection *installListener(DBusDisplayConnection::Core *core, int socket)
{
    auto listener = std::make_unique<DBusConnection>(socket, QStringLiteral("display-listener"),
                                                     core->clock);
    // The core owns the connection and stops its thread before it goes, so the plain pointer
    // outlives every call.
    listener->setMethodHandler(
        [core](const DBusMessage &message) { return core->handleListenerCall(message); });
    // Runs on the listener's thread, where the surface lives: the surface is released and dropped,
    // then the disconnect is reported.
    listener->setOnClose([core](const std::optional<DBusConnectionError> &error) {
        if (core->surface)
            core->surface->release();
        core->surface.reset();
        core->reportDisconnect(error);
    });
    DBusConnection *raw = listener.get();
    // Published with its handlers set but not started; authenticateListener starts it after the
    // handshake.
    std::lock_guard guard(core->lock);
    core->listener = raw;
    core->ownedListener = std::move(listener);
    return raw;
}

// Runs the test hook with the checkpoint number, then tells whether close() has been called.
bool closeRequestedAt(DBusDisplayConnection::Core *core, int check)
{
    if (core->connectCheckHook)
        core->connectCheckHook(check);
    return core->isCloseRequested();
}

// QEMU gets the display socket through QMP getfd under descriptorName, and add_client turns that
// name into a D-Bus display client; only then is our end authenticated and installed. The listener
// pair follows and is registered with RegisterListener. A close() seen at checkpoint 1, 2 or 3
// closes what is installed and fails with connectionClosed.
Task<void> connectCore(CorePointer core, QString qmpSocketPath, double timeout)
{
    // Made before QMP, so a socketpair failure throws before anything reaches QEMU.
    SocketPair display = makeSocketPair();
    {
        // A fresh QMP client for every attach, used for nothing else.
        QMPConnection qmp(core->clock);
        Task<void> attached = qmp.connect(qmpSocketPath, timeout);
        co_await attached;
        // getfd carries `theirs` with the command and stores it under descriptorName for
        // add_client to name; each command has 10 seconds.
        Task<QMPObject> handed = qmp.execute(QStringLiteral("getfd"),
                                             JsonObject{{QStringLiteral("fdname"),
                                                         JsonValue(DBusDisplayConnection::descriptorName)}},
                                             display.theirs.get(), 10);
        const QMPObject handedReply = co_await handed;
        Task<QMPObject> added = qmp.execute(
            QStringLiteral("add_client"),
            JsonObject{{QStringLiteral("protocol"), JsonValue(QStringLiteral("@dbus-display"))},
                       {QStringLiteral("fdname"), JsonValue(DBusDisplayConnection::descriptorName)}},
            std::nullopt, 10);
        const QMPObject addedReply = co_await added;
        // Once add_client has answered, the QMP client and our copy of QEMU's end are both closed.
        qmp.close();
        display.theirs.reset();
    }

    // take() hands the socket to the connection, which owns it from here.
    auto displayConnection =
        std::make_unique<DBusConnection>(display.mine.take(), QStringLiteral("display"), core->clock);
    {
        Task<void> handshake = displayConnection->authenticate(5);
        co_await handshake; // a failure discards the connection with its socket
    }
    // From here the core owns the display connection, and its close handler reports any
    // disconnect, including one during the steps below.
    installDisplay(core.get(), std::move(displayConnection));
    if (closeRequestedAt(core.get(), 1)) {
        core->closeConnections();
        throw DBusConnectionError::connectionClosed();
    }

    SocketPair listening = makeSocketPair();
    // Installed before its handshake, so closeConnections() can reach it while connecting is still
    // under way.
    DBusConnection *listener = installListener(core.get(), listening.mine.take());
    if (closeRequestedAt(core.get(), 2)) {
        core->closeConnections();
        throw DBusConnectionError::connectionClosed();
    }

    Task<std::exception_ptr> listenerReady = authenticateListener(core, listener);
    // The display connection may have ended since installation, which leaves this pointer null.
    DBusConnection *bus = core->currentBus();
    if (!bus) {
        core->closeConnections();
        throw DBusConnectionError::connectionClosed();
    }
    DBusMessage registration = consoleCall(consoleInterface, QStringLiteral("RegisterListener"),
                                           {DBusValue::unixFD(0)}, 0);
    registration.fds = {listening.theirs.get()};
    std::exception_ptr registrationFailure;
    try {
        Task<DBusMessage> registered = bus->call(std::move(registration), 10);
        const DBusMessage reply = co_await registered;
        UnixFDPassing::closeAll(reply.fds);
    } catch (...) {
        registrationFailure = std::current_exception();
    }
    // Outgoing descriptors stay the sender's, so our copy is closed here after the call whatever
    // its outcome.
    listening.theirs.reset();
    if (registrationFailure) {
        listener->close(); // its close handler reports the one disconnect
        std::rethrow_exception(registrationFailure);
    }
    // A failed listener handshake fails connect() even though the registration call succeeded.
    const std::exception_ptr listenerFailure = co_await listenerReady;
    if (listenerFailure)
        std::rethrow_exception(listenerFailure);

    if (closeRequestedAt(core.get(), 3)) {
        core->closeConnections();
        throw DBusConnectionError::connectionClosed();
    }
    core->logger.info(QStringLiteral("D-Bus display connected"));
}

// Runs detached. A remote error reply marks SetUIInfo as refused, so later requests are
// suppressed; any other exception is swallowed so the task ends quietly.
Task<void> sendUIInfo(CorePointer core, DBusConnection *bus, GuestResolution resolution)
{
    try {
        Task<DBusMessage> answered = bus->call(consoleCall(consoleInterface, QStringLiteral("SetUIInfo"),
                                                           setUIInfoBody(resolution), 0),
                                               10);
        const DBusMessage reply = co_await answered;
        UnixFDPassing::closeAll(reply.fds);
    } catch (const DBusConnectionError &error) {
        if (error.kind() != DBusConnectionError::Kind::remote)
            co_return; // a time-out or a closed connection says nothing about support
        core->logger.info(QStringLiteral("D-Bus display does not accept resolution changes: %1 %2")
                              .arg(error.name(), error.text()));
        std::lock_guard guard(core->lock);
        core->uiInfoUnsupported = true;
    } catch (...) {
    }
}

} // namespace

// DBusDisplayConnection ---------------------------------------------------------------------

DBusDisplayConnection::DBusDisplayConnection(Clock &clock) : m_core(std::make_shared<Core>(clock))
{
    // Set before any connection exists, since every queued frame copies it.
    m_core->self = m_core;
}

// Clears the callbacks first, so nothing reaches the owner after this, then closes both
// connections and waits for their ends.
DBusDisplayConnection::~DBusDisplayConnection()
{
    {
        std::lock_guard guard(m_core->callbackLock);
        m_core->onFrame = nullptr;
        m_core->onResize = nullptr;
        m_core->onDisconnect = nullptr;
        m_core->onCursor = nullptr;
    }
    m_core->closeConnections();
    if (t_callbackDepth > 0 && QCoreApplication::instance()) {
        // Destroyed from a callback on one of the connections' threads: a connection cannot
        // stop its own thread, so the last reference goes on the application's thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [core = std::move(m_core)] { Q_UNUSED(core); },
            Qt::QueuedConnection);
    }
}

void DBusDisplayConnection::setOnFrame(FrameCallback callback)
{
    std::lock_guard guard(m_core->callbackLock);
    m_core->onFrame = std::move(callback);
}

void DBusDisplayConnection::setOnResize(ResizeCallback callback)
{
    std::lock_guard guard(m_core->callbackLock);
    m_core->onResize = std::move(callback);
}

void DBusDisplayConnection::setOnDisconnect(DisconnectCallback callback)
{
    std::lock_guard guard(m_core->callbackLock);
    m_core->onDisconnect = std::move(callback);
}

void DBusDisplayConnection::setOnCursor(CursorCallback callback)
{
    std::lock_guard guard(m_core->callbackLock);
    m_core->onCursor = std::move(callback);
}

void DBusDisplayConnection::setConnectCheckHookForTesting(std::function<void(int check)> hook)
{
    m_core->connectCheckHook = std::move(hook);
}

Task<void> DBusDisplayConnection::connect(QString qmpSocketPath, double timeout)
{
    return connectCore(m_core, std::move(qmpSocketPath), timeout);
}

// Runs on the pointer callers' thread, which alone touches lastPointer and lastButtonMask. A new
// position is sent as SetAbsPosition with negatives clamped to 0, then each mask bit that differs
// from the last mask becomes a Press or Release in table order; for example a mask going from 0x01
// to 0x04 releases button 0, then presses button 2.
void DBusDisplayConnection::sendPointer(quint8 buttonMask, int x, int y)
{
    Core &core = *m_core;
    // While no display connection is usable nothing is sent and the stored position and mask are
    // left as they were.
    if (!core.currentBus())
        return;
    if (!core.lastPointer || *core.lastPointer != std::pair(x, y)) {
        core.lastPointer = std::pair(x, y);
        core.send(mouseInterface, QStringLiteral("SetAbsPosition"),
                  {DBusValue::uint32(quint32(std::max(x, 0))),
                   DBusValue::uint32(quint32(std::max(y, 0)))});
    }
    const quint8 changed = buttonMask ^ core.lastButtonMask;
    core.lastButtonMask = buttonMask;
    for (const ButtonBit &entry : buttons) {
        if (!(changed & entry.bit))
            continue;
        core.send(mouseInterface,
                  (buttonMask & entry.bit) ? QStringLiteral("Press") : QStringLiteral("Release"),
                  {DBusValue::uint32(entry.button)});
    }
}

void DBusDisplayConnection::sendKey(GuestKey key, bool down)
{
    // Keys with no PC scan code are dropped without a message.
    const std::optional<quint32> scanCode = PCScanCodeMap::scanCode(key.keyCode);
    if (!scanCode)
        return;
    m_core->send(keyboardInterface, down ? QStringLiteral("Press") : QStringLiteral("Release"),
                 {DBusValue::uint32(*scanCode)});
}

void DBusDisplayConnection::requestGuestResolution(GuestResolution resolution)
{
    // uiInfoUnsupported and bus are read together under the lock, so a console that refused
    // SetUIInfo is not asked again.
    DBusConnection *bus;
    {
        std::lock_guard guard(m_core->lock);
        if (m_core->uiInfoUnsupported)
            return;
        bus = m_core->bus;
    }
    if (!bus)
        return;
    // Runs detached; the core keeps the connection alive until the reply or the time-out.
    Task<void> request = sendUIInfo(m_core, bus, resolution);
    Q_UNUSED(request);
}

void DBusDisplayConnection::close()
{
    m_core->closeConnections();
}

// Rejects a width or height below 1 or above maximumCursorDimension, and data shorter than
// width*4*height bytes; extra bytes are dropped. For example a 32x32 cursor needs 4096 bytes and
// keeps exactly those, with 128 bytes per line.
std::optional<GuestCursor> DBusDisplayConnection::makeCursor(qint64 width, qint64 height,
                                                             qint64 hotX, qint64 hotY,
                                                             const QByteArray &data)
{
    if (width < 1 || width > maximumCursorDimension || height < 1
        || height > maximumCursorDimension)
        return std::nullopt;
    const qint64 length = width * 4 * height;
    if (qint64(data.size()) < length)
        return std::nullopt;
    GuestCursor cursor;
    cursor.image.width = int(width);
    cursor.image.height = int(height);
    cursor.image.bytesPerLine = qsizetype(width * 4);
    cursor.image.pixels = QByteArray(data.constData(), qsizetype(length));
    cursor.hotSpot = QPoint(int(hotX), int(hotY));
    return cursor;
}

} // namespace halvane
