/*
 * Runs the guest display session on the GUI thread: it opens the display transport, receives
 * frames, size changes, cursors and disconnects, and publishes them as properties that signal only
 * on change. Every connect bumps m_generation, and all callbacks, from the transport, the guest
 * agent, timers and tasks, hop to the GUI thread through vncSessionHop and are dropped when their
 * generation is no longer current. A lost connection is retried with a delay that doubles each
 * time, until a delivered frame resets the count. When the window follows the guest, size changes
 * are throttled before a resolution request, and a probe falls back when the guest does not
 * follow. A separate agent channel carries clipboard traffic, buffered in a bounded mailbox, and
 * file drops.
 */
#include "engine/qemu/vnc/VNCSession.h"

#include "core/errors/Error.h"
#include "engine/qemu/AcceleratedDriverProbe.h"
#include "engine/qemu/vdagent/GuestToolsRegistry.h"
#include "engine/qemu/vdagent/VDAgentConnection.h"
#include "engine/qemu/vnc/GuestClipboardBridge.h"
#include "engine/qemu/vnc/RFBConnection.h"
#include "engine/qemu/vnc/VNCAgentMailbox.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cmath>

namespace halvane {

namespace {

// The timer starts on the first call, so the values are seconds since the first use in this
// process, read from a monotonic clock.
double vncSessionUptime()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return double(timer.nsecsElapsed()) / 1e9;
}

// Rounds up to whole milliseconds so a timer never fires before the deadline it was computed from,
// and clamps deadlines already past to 0. For example, 0.2501 s gives 251 ms.
Milliseconds vncSessionInterval(double seconds)
{
    return Milliseconds(qint64(std::ceil(std::max(0.0, seconds) * 1000)));
}

QString vncSessionErrorText(std::exception_ptr error)
{
    return ErrorInfo::from(error).description;
}

// A missing error (a plain close) and an RFBConnectionError of kind connectionClosed count as the
// peer ending the connection. Any other exception, including other RFBConnectionError kinds, does
// not.
bool vncSessionEndedByPeer(const std::exception_ptr &error)
{
    if (!error)
        return true;
    try {
        std::rethrow_exception(error);
    } catch (const RFBConnectionError &closed) {
        return closed.kind() == RFBConnectionError::Kind::connectionClosed;
    } catch (...) {
        return false;
    }
}

QString vncSessionClosedText()
{
    return QCoreApplication::translate("VNCSession", "The connection to the VM display was closed.");
}

// Runs `work` on the GUI thread when `session` is still there. The check happens on the GUI
// thread: the application object is the queued call's context, not the session, which other
// threads must not touch.
void vncSessionHop(QPointer<VNCSession> session, std::function<void(VNCSession &)> work)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [session, work = std::move(work)] {
            if (session)
                work(*session);
        },
        Qt::QueuedConnection);
}

// Every agent format other than text and file list is treated as an image; handleAgent filters out
// `none` before calling this.
HostClipboardKind vncSessionKind(VDAgentClipboardFormat format)
{
    switch (format) {
    case VDAgentClipboardFormat::utf8Text:
        return HostClipboardKind::text;
    case VDAgentClipboardFormat::fileList:
        return HostClipboardKind::files;
    default:
        return HostClipboardKind::image;
    }
}

// Images always go to the guest as PNG; the final return is reached only for a value outside the
// enum.
VDAgentClipboardFormat vncSessionHostFormat(HostClipboardKind kind)
{
    switch (kind) {
    case HostClipboardKind::text:
        return VDAgentClipboardFormat::utf8Text;
    case HostClipboardKind::image:
        return VDAgentClipboardFormat::png;
    case HostClipboardKind::files:
        return VDAgentClipboardFormat::fileList;
    }
    return VDAgentClipboardFormat::none;
}

// The 4-byte little-endian format word that starts clipboard request and clipboard data payloads.
QByteArray vncSessionFormatWord(VDAgentClipboardFormat format)
{
    QByteArray word;
    appendLittleEndian(word, quint32(format));
    return word;
}

QString vncSessionOutdatedToolsText()
{
    return QCoreApplication::translate(
        "VNCSession",
        "Pasting files inside Windows does nothing: its SPICE agent cannot take files from the clipboard. To "
        "copy them to the Windows desktop, drag them onto this window or press Super+V here.");
}

} // namespace

// The factory captures the clock by reference, so the clock must outlive the session. m_connection
// starts as the transport of a connector built for an empty VNC channel with no timeout, before
// any connect().
VNCSession::VNCSession(GuestClipboardBridge *clipboard, Clock &clock, std::function<double()> seconds,
                       QObject *parent)
    : QObject(parent), m_clock(clock), m_seconds(std::move(seconds)),
      m_connectorFactory([&clock](const GuestDisplayChannel &channel, double timeoutSeconds) {
          return GuestDisplayConnector::make(channel, timeoutSeconds, clock);
      }),
      m_connection(GuestDisplayConnector::make(GuestDisplayChannel::vnc({}), 0, clock).transport),
      m_agent(std::make_shared<VDAgentConnection>(clock)), m_clipboard(clipboard)
{
    // When no time source is passed, the system clock uses the monotonic uptime. Any other clock
    // supplies its wall time in seconds, so that the same clock drives both the timers and the
    // throttle and probe deadlines.
    if (!m_seconds) {
        if (&clock == &Clock::system())
            m_seconds = vncSessionUptime;
        else
            m_seconds = [&clock] { return double(clock.now().toMSecsSinceEpoch()) / 1000.0; };
    }
}

VNCSession::~VNCSession() = default;

std::optional<GuestResolution> VNCSession::currentGuestResolution() const
{
    // Both tests are needed: the float size must be positive (which also rejects NaN), and so must
    // its int conversion. A width of 0.5 becomes 0 and gives no resolution.
    const int width = int(m_guestSize.width());
    const int height = int(m_guestSize.height());
    if (!(m_guestSize.width() > 0) || !(m_guestSize.height() > 0) || width <= 0 || height <= 0)
        return std::nullopt;
    return GuestResolution{width, height};
}

void VNCSession::post(int generation, std::function<void(VNCSession &)> work)
{
    vncSessionHop(QPointer<VNCSession>(this), [generation, work = std::move(work)](VNCSession &session) {
        if (session.isCurrent(generation))
            work(session);
    });
}

// MARK: connecting

void VNCSession::connect(const ConnectArguments &arguments)
{
    // While a connect task is still running the call is ignored entirely, and its arguments are
    // not even stored.
    if (m_connectTask.isValid())
        return;
    m_lastConnect = arguments;
    // The new generation makes every callback and timer from earlier connections stale.
    const int generation = ++m_generation;
    m_followsWindowSize = arguments.followsWindowSize;
    resetResolutionFollowing();
    setFailureReason(std::nullopt);
    setFrame(std::nullopt);
    setGuestCursor(std::nullopt);
    m_vmID = arguments.vmID;
    m_didWarnAboutOutdatedGuestTools = false;

    GuestDisplayConnector connector = m_connectorFactory(arguments.channel, connectTimeoutSeconds);
    m_connection = connector.transport;

    const QPointer<VNCSession> weak(this);
    // The slot sits between the transport's callback and the GUI thread. When store() reports that
    // no delivery is needed, the delivery already pending picks up this newer image, so frames
    // coalesce instead of queuing.
    const auto slot = std::make_shared<LatestFrameSlot<GuestDisplayImage>>();
    const std::optional<QUuid> vmID = arguments.vmID;
    m_connection->setOnFrame([weak, slot, vmID, generation](const GuestDisplayImage &image) {
        // Each frame is noted for the driver probe, including frames that are later coalesced
        // away.
        if (vmID)
            AcceleratedDriverProbe::noteFrame(*vmID);
        if (!slot->store(image))
            return;
        vncSessionHop(weak, [slot, generation](VNCSession &session) { session.deliverFrame(generation, slot); });
    });
    m_connection->setOnResize([weak, generation](int width, int height) {
        vncSessionHop(weak, [generation, width, height](VNCSession &session) {
            if (!session.isCurrent(generation))
                return;
            session.setGuestSize(QSizeF(width, height));
            session.checkProbe();
        });
    });
    m_connection->setOnDisconnect([weak, generation](std::exception_ptr error) {
        vncSessionHop(weak, [generation, error](VNCSession &session) {
            if (session.isCurrent(generation))
                session.connectionWasLost(error);
        });
    });
    m_connection->setOnCursor([weak, generation](const std::optional<GuestCursor> &cursor) {
        vncSessionHop(weak, [generation, cursor](VNCSession &session) {
            if (session.isCurrent(generation))
                session.setGuestCursor(cursor);
        });
    });

    // The agent channel is opened only when clipboard sharing or file drops are asked for and a
    // socket path is given.
    if ((arguments.sharesClipboard || arguments.acceptsFileDrops) && arguments.agentSocketPath)
        connectAgent(*arguments.agentSocketPath, arguments.sharesClipboard, arguments.acceptsFileDrops);

    m_connectTask = runConnect(weak, std::move(connector.connect), generation);
}

Task<void> VNCSession::runConnect(QPointer<VNCSession> session, std::function<Task<void>()> connect, int generation)
{
    // Starts on the next turn of the event loop, as a task of its own would: connect() has
    // returned and stored this task before anything below can touch the session.
    co_await yieldToEventLoop();
    // The session may already be gone by the time the event loop turns.
    if (!session)
        co_return;
    std::exception_ptr failure;
    try {
        Task<void> connecting = connect();
        co_await connecting;
    } catch (const CancelledError &) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!session || !session->isCurrent(generation))
        co_return;
    if (!failure) {
        session->setConnected(true);
        // A window that reported its size before the connection existed gets its request now.
        session->applyDisplayArea();
        co_return;
    }
    // A failure with no reconnect in progress, such as the first connect, is shown and logged
    // without retrying. A failed reconnect goes to connectionWasLost, which schedules the next
    // attempt.
    if (session->m_reconnectAttempts == 0) {
        const QString text = vncSessionErrorText(failure);
        session->setFailureReason(text);
        session->m_logger.error(QStringLiteral("Display connection failed: %1").arg(text));
        co_return;
    }
    session->connectionWasLost(failure);
}

void VNCSession::deliverFrame(int generation, const std::shared_ptr<LatestFrameSlot<GuestDisplayImage>> &slot)
{
    // Taken first, so a frame stored from now on schedules a delivery of its own.
    std::optional<GuestDisplayImage> image = slot->take();
    if (!isCurrent(generation) || !image)
        return;
    // The size is read before the image is moved into the published frame.
    const QSizeF size(image->width, image->height);
    setFrame(std::move(image));
    setGuestSize(size);
    checkProbe();
    // Only a delivered frame proves a connection works.
    m_reconnectAttempts = 0;
}

void VNCSession::connectionWasLost(std::exception_ptr error)
{
    // The guest's end is gone with whatever it held; nothing held here may outlive it into
    // the next connection.
    m_pressedKeys.clear();
    m_heldButtons = 0;
    setConnected(false);
    const QString text = error ? vncSessionErrorText(error) : vncSessionClosedText();
    setFailureReason(text);
    // The emulator closing its end is how every run ends (a stop, a suspend); the VM's end
    // itself is logged with its reason. Anything else is a fault of the connection.
    if (vncSessionEndedByPeer(error))
        m_logger.info(QStringLiteral("Display connection lost: %1").arg(text));
    else
        m_logger.error(QStringLiteral("Display connection lost: %1").arg(text));
    // After maximumReconnectAttempts consecutive failures without a delivered frame, the failure
    // reason stays and no retry is scheduled.
    if (m_reconnectAttempts >= maximumReconnectAttempts)
        return;
    // The delay doubles with each attempt: 1 s, then 2 s, then 4 s for attempts 0, 1 and 2.
    const int attempt = m_reconnectAttempts++;
    const int generation = m_generation;
    const QPointer<VNCSession> weak(this);
    // Never called from inside a reconnect timer's own callback (a failed reconnect reports
    // from its connect task later), so dropping the stale timers here is safe.
    std::erase_if(m_reconnectTimers, [generation](const auto &entry) { return entry.first != generation; });
    m_reconnectTimers.emplace_back(generation, m_clock.schedule(Milliseconds(1000LL << attempt), Clock::Repeat::Once,
                                                                [weak, generation] {
                                                                    // The timer does nothing if a manual connect has
                                                                    // moved to a new generation or the session is
                                                                    // already connected again.
                                                                    if (weak && weak->isCurrent(generation)
                                                                        && !weak->m_isConnected)
                                                                        weak->reconnect(false);
                                                                }));
}

// A manual reconnect passes true to start the backoff over; the retry timer passes false so the
// count keeps growing.
void VNCSession::reconnect(bool resettingAttempts)
{
    if (!m_lastConnect)
        return;
    const ConnectArguments arguments = *m_lastConnect;
    if (resettingAttempts)
        m_reconnectAttempts = 0;
    // disconnect() bumps the generation and cancels the connect task, so the following connect()
    // is not blocked by the old task and starts a generation of its own.
    disconnect();
    connect(arguments);
}

void VNCSession::disconnect()
{
    // The bump comes first, so callbacks from this connection that are still queued are dropped.
    ++m_generation;
    if (m_fileTransfer) {
        m_fileTransfer->cancel();
        m_fileTransfer.reset();
    }
    setCanAcceptFileDrops(false);
    setFileDrop(std::nullopt);
    // Closing the agent drops its capabilities, and it must be closed before the registry is told
    // the channel is shut.
    m_agent->close(agentFlushSeconds);
    m_guestAgentCapabilities = 0;
    if (m_vmID) {
        GuestToolsRegistry::shared().removeState(*m_vmID);
        GuestToolsRegistry::shared().setChannelOpen(*m_vmID, false);
    }
    if (m_clipboard)
        m_clipboard->stop();
    // Still over the old connection, so the guest sees every held key and button released.
    releaseHeldKeys();
    // A button still held is released by sending an empty mask at the last known position.
    if (m_heldButtons != 0 && m_connection)
        m_connection->sendPointer(0, m_lastPointer.x(), m_lastPointer.y());
    m_heldButtons = 0;
    resetResolutionFollowing();
    // Cancelling makes runConnect's await end with CancelledError. Clearing the handle lets the
    // next connect() start.
    m_connectTask.cancel();
    m_connectTask = {};
    m_connection->close();
    setConnected(false);
}

// MARK: input

void VNCSession::sendKey(GuestKey key, bool down)
{
    // Keys are tracked even when no connection can take them, so releaseHeldKeys and
    // suppressStartMenu see the true held set.
    if (down)
        m_pressedKeys.insert(key);
    else
        m_pressedKeys.remove(key);
    // Input before the first connect has nowhere to go.
    if (m_connection)
        m_connection->sendKey(key, down);
}

void VNCSession::releaseHeldKeys()
{
    // The set is emptied even when there is no connection to send the releases to.
    const QSet<GuestKey> held = std::exchange(m_pressedKeys, {});
    if (!m_connection)
        return;
    for (const GuestKey &key : held)
        m_connection->sendKey(key, false);
}

void VNCSession::sendKeyCombination(const QList<GuestKey> &keys)
{
    if (!m_connection)
        return;
    // Keys are pressed in order and released in reverse: Control, Alt, Delete go down in that
    // order and come up as Delete, Alt, Control. A key in the list that was already held ends up
    // released and untracked.
    for (const GuestKey &key : keys) {
        m_pressedKeys.insert(key);
        m_connection->sendKey(key, true);
    }
    for (auto key = keys.crbegin(); key != keys.crend(); ++key) {
        m_pressedKeys.remove(*key);
        m_connection->sendKey(*key, false);
    }
}

void VNCSession::sendPointer(quint8 buttonMask, int x, int y)
{
    // Remembered so that disconnect() can release the held buttons at the same position.
    m_heldButtons = buttonMask;
    m_lastPointer = QPoint(x, y);
    if (m_connection)
        m_connection->sendPointer(buttonMask, x, y);
}

// MARK: resolution following

void VNCSession::displayAreaDidChange(QSizeF viewSize, double backingScale)
{
    // Stored even when not following, so applyDisplayArea can replay it once a connection exists.
    m_lastDisplayArea = std::make_pair(viewSize, backingScale);
    if (!m_followsWindowSize)
        return;
    const std::optional<GuestResolution> target =
        GuestResolutionPolicy::target(viewSize, backingScale, m_connection->maximumGuestResolution());
    if (!target)
        return;
    const double now = m_seconds();
    // An unchanged target returns before lastChange is updated, so repeated reports of the same
    // size do not push the deadline back.
    if (m_resizeThrottle.latest == target)
        return;
    m_resizeThrottle.latest = target;
    m_resizeThrottle.lastChange = now;
    const double deadline = now + GuestResizeThrottle::settleSeconds;
    const int generation = m_generation;
    const QPointer<VNCSession> weak(this);
    // Each new target schedules a check settleSeconds after this change. An earlier timer that
    // still fires finds the change too recent and does nothing.
    m_resizeTimer = m_clock.schedule(vncSessionInterval(deadline - m_seconds()), Clock::Repeat::Once,
                                     [weak, generation] {
                                         if (weak && weak->isCurrent(generation))
                                             weak->deliverResizeIfDue();
                                     });
}

void VNCSession::applyDisplayArea()
{
    if (m_lastDisplayArea)
        displayAreaDidChange(m_lastDisplayArea->first, m_lastDisplayArea->second);
}

void VNCSession::deliverResizeIfDue()
{
    const double now = m_seconds();
    // The tolerance lets a timer that fires a little early, due to clock rounding, still deliver.
    if (!m_resizeThrottle.latest
        || now - m_resizeThrottle.lastChange < GuestResizeThrottle::settleSeconds - GuestResizeThrottle::settleTolerance)
        return;
    const GuestResolution target = *m_resizeThrottle.latest;
    if (m_resizeThrottle.lastDelivered == target)
        return;
    m_resizeThrottle.lastDelivered = target;
    // The guest already has this size: it is recorded as delivered but not requested, and no probe
    // is started.
    if (currentGuestResolution() == target)
        return;
    m_connection->requestGuestResolution(target);
    const double deadline = now + GuestResizeProbe::waitSeconds;
    // The probe waits for the guest to report the target size. checkProbe clears it when the guest
    // does; otherwise expireResizeProbe handles it at the deadline.
    m_resizeProbe.pending = GuestResizeProbe::Pending{target, deadline};
    const int generation = m_generation;
    const QPointer<VNCSession> weak(this);
    m_probeTimer = m_clock.schedule(vncSessionInterval(deadline - m_seconds()), Clock::Repeat::Once,
                                    [weak, generation] {
                                        if (weak && weak->isCurrent(generation))
                                            weak->expireResizeProbe();
                                    });
}

void VNCSession::expireResizeProbe()
{
    const double now = m_seconds();
    const std::optional<GuestResolution> current = currentGuestResolution();
    // Nothing happens if checkProbe already cleared the probe, or if the deadline is not reached
    // yet.
    if (!m_resizeProbe.pending || now < m_resizeProbe.pending->deadline - GuestResizeThrottle::settleTolerance)
        return;
    const GuestResolution target = std::exchange(m_resizeProbe.pending, std::nullopt)->target;
    // The guest either reached the target or has no known size, so there is nothing to fall back
    // to.
    if (!current || *current == target)
        return;
    m_logger.info(QStringLiteral("The guest did not follow the window's resolution (it may lack a resolution "
                                 "service); falling back to %1x%2")
                      .arg(current->width)
                      .arg(current->height));
    m_connection->requestGuestResolution(*current);
    // The window's target stays in `latest`, so the same window size asks nothing more.
    m_resizeThrottle.lastDelivered.reset();
}

void VNCSession::checkProbe()
{
    const std::optional<GuestResolution> current = currentGuestResolution();
    // The guest reported the requested size, so the pending expiry finds nothing to do.
    if (current && m_resizeProbe.pending && m_resizeProbe.pending->target == *current)
        m_resizeProbe.pending.reset();
}

void VNCSession::resetResolutionFollowing()
{
    m_resizeTimer.reset();
    m_probeTimer.reset();
    m_resizeThrottle = {};
    m_resizeProbe = {};
}

// MARK: agent side

void VNCSession::connectAgent(const QString &socketPath, bool sharesClipboard, bool acceptsFileDrops)
{
    const int generation = m_generation;
    const QPointer<VNCSession> weak(this);
    // Each agent connection replaces the previous one. The clipboard callbacks hold only a weak
    // reference, so they cannot keep a replaced agent alive.
    m_agent = std::make_shared<VDAgentConnection>(m_clock);
    VDAgentConnection *agent = m_agent.get();
    const std::weak_ptr<VDAgentConnection> weakAgent = m_agent;

    agent->setOnReady([weak, generation, sharesClipboard, acceptsFileDrops](quint32 capabilities) {
        vncSessionHop(weak, [=](VNCSession &session) {
            if (!session.isCurrent(generation))
                return;
            session.m_guestAgentCapabilities = capabilities;
            // The registry is updated per VM id, so other views of the same VM see the agent's
            // capabilities.
            if (session.m_vmID)
                GuestToolsRegistry::shared().setState(*session.m_vmID, GuestToolsState{capabilities});
            if (sharesClipboard && session.m_clipboard)
                session.m_clipboard->start();
            if (acceptsFileDrops) {
                session.m_fileTransfer = session.makeFileTransfer(session.m_agent.get());
                session.setCanAcceptFileDrops(true);
            }
        });
    });

    const auto mailbox = std::make_shared<VNCAgentMailbox>();
    const Logger logger = m_logger;
    agent->setOnMessage([weak, generation, mailbox, logger](const VDAgentIncomingMessage &message) {
        // Only the post that returns scheduleDelivery hops to the GUI thread. Queued messages wait
        // for that delivery, and messages over the mailbox's count or byte limits are logged and
        // lost.
        switch (mailbox->post(message)) {
        case VNCAgentMailbox::Mailbox::PostResult::dropped:
            logger.error(QStringLiteral("Guest agent message backlog over the limit; dropping one"));
            return;
        case VNCAgentMailbox::Mailbox::PostResult::queued:
            return;
        case VNCAgentMailbox::Mailbox::PostResult::scheduleDelivery:
            break;
        }
        vncSessionHop(weak, [generation, mailbox](VNCSession &session) {
            // One hop takes everything posted so far, in order.
            const QList<VDAgentIncomingMessage> messages = mailbox->drain();
            const QPointer<VNCSession> guard(&session);
            // Handling one message may reconnect or end the session; each one checks again.
            for (const VDAgentIncomingMessage &each : messages) {
                if (!guard || !guard->isCurrent(generation))
                    return;
                guard->handleAgent(each);
            }
        });
    });
    agent->setOnDisconnect([weak, generation](std::exception_ptr) {
        vncSessionHop(weak, [generation](VNCSession &session) {
            if (session.isCurrent(generation))
                session.agentDisconnected();
        });
    });

    if (m_clipboard) {
        GuestClipboardBridge *bridge = m_clipboard;
        bridge->onAnnounce = [weak, weakAgent](const QSet<HostClipboardKind> &kinds) {
            const std::shared_ptr<VDAgentConnection> target = weakAgent.lock();
            if (!target)
                return;
            QList<VDAgentClipboardFormat> formats;
            for (const HostClipboardKind kind : kinds)
                formats.append(vncSessionHostFormat(kind));
            target->send(VDAgentMessageType::clipboardGrab, VDAgentProtocol::clipboardGrabPayload(formats));
            // The warning about file pastes is shown at most once per connection, and only when
            // the guest agent lacks the capability for file lists.
            if (!weak || !kinds.contains(HostClipboardKind::files) || weak->m_didWarnAboutOutdatedGuestTools)
                return;
            if (target->guestSupports(VDAgentCapability::halvaneClipboardFileList))
                return;
            weak->m_didWarnAboutOutdatedGuestTools = true;
            weak->setFileDrop(FileDropPresentation{std::nullopt, vncSessionOutdatedToolsText(), true, true});
        };
        bridge->onRequest = [weakAgent](HostClipboardKind kind) {
            if (const std::shared_ptr<VDAgentConnection> target = weakAgent.lock())
                target->send(VDAgentMessageType::clipboardRequest, vncSessionFormatWord(vncSessionHostFormat(kind)));
        };
        const auto provide = [weak, weakAgent, generation](HostClipboardKind kind, const QByteArray &content) {
            const std::shared_ptr<VDAgentConnection> target = weakAgent.lock();
            if (!target)
                return;
            // A clipboard payload is the format word followed by the content bytes.
            QByteArray payload = vncSessionFormatWord(vncSessionHostFormat(kind));
            payload.append(content);
            // The bridge learns that data was sent only once the agent reports it, and only if the
            // session is still on the same generation.
            target->send(VDAgentMessageType::clipboard, payload, [weak, generation, kind] {
                vncSessionHop(weak, [generation, kind](VNCSession &session) {
                    if (session.isCurrent(generation) && session.m_clipboard)
                        session.m_clipboard->didSend(kind);
                });
            });
        };
        bridge->onProvideText = [provide](const QString &text) { provide(HostClipboardKind::text, text.toUtf8()); };
        bridge->onProvideImage = [provide](const QByteArray &data) { provide(HostClipboardKind::image, data); };
        bridge->onProvideFiles = [provide](const QByteArray &data) { provide(HostClipboardKind::files, data); };
        bridge->sharesFiles = acceptsFileDrops;
        bridge->onFilesDeclined = [weak](const QString &message) {
            if (weak)
                weak->setFileDrop(FileDropPresentation{std::nullopt, message, true, true});
        };
    }

    Task<void> connecting = runAgentConnect(weak, m_agent, socketPath, agentConnectTimeoutSeconds);
}

Task<void> VNCSession::runAgentConnect(QPointer<VNCSession> session, std::shared_ptr<VDAgentConnection> agent,
                                       QString socketPath, double timeoutSeconds)
{
    co_await yieldToEventLoop();
    try {
        Task<void> connecting = agent->connect(socketPath, timeoutSeconds);
        co_await connecting;
        // Reached, whether or not an agent inside the guest ever answers: the card tells
        // "no agent answers" apart from "no window asked".
        if (session && session->m_agent == agent && session->m_vmID)
            GuestToolsRegistry::shared().setChannelOpen(*session->m_vmID, true);
    } catch (const CancelledError &) {
    } catch (const VDAgentConnectionError &error) {
        // A channel that simply closed is not logged as unavailable.
        if (error.kind() != VDAgentConnectionError::Kind::connectionClosed && session)
            session->m_logger.error(QStringLiteral("Guest agent channel unavailable: %1").arg(error.description()));
    } catch (...) {
        if (session)
            session->m_logger.error(QStringLiteral("Guest agent channel unavailable: %1")
                                        .arg(vncSessionErrorText(std::current_exception())));
    }
}

void VNCSession::agentDisconnected()
{
    // Mirrors the agent part of disconnect(): capabilities and registry state are cleared, the
    // clipboard stops, and drops are refused.
    m_guestAgentCapabilities = 0;
    if (m_vmID) {
        GuestToolsRegistry::shared().removeState(*m_vmID);
        GuestToolsRegistry::shared().setChannelOpen(*m_vmID, false);
    }
    if (m_clipboard)
        m_clipboard->stop();
    setCanAcceptFileDrops(false);
    // The transfer is told the agent is gone before it is destroyed.
    if (m_fileTransfer)
        m_fileTransfer->agentDisconnected();
    m_fileTransfer.reset();
}

void VNCSession::handleAgent(const VDAgentIncomingMessage &message)
{
    switch (message.kind) {
    case VDAgentIncomingMessage::Kind::clipboardGrab: {
        QSet<HostClipboardKind> kinds;
        // `none` entries are skipped. A grab that names only `none` leaves the set empty and is
        // not passed on.
        for (const VDAgentClipboardFormat format : message.formats) {
            if (format != VDAgentClipboardFormat::none)
                kinds.insert(vncSessionKind(format));
        }
        if (!kinds.isEmpty() && m_clipboard)
            m_clipboard->guestDidGrab(kinds);
        return;
    }
    case VDAgentIncomingMessage::Kind::clipboardRequest:
        if (message.format != VDAgentClipboardFormat::none && m_clipboard)
            m_clipboard->guestRequests(vncSessionKind(message.format));
        return;
    case VDAgentIncomingMessage::Kind::clipboardData:
        switch (message.format) {
        case VDAgentClipboardFormat::utf8Text:
            // Invalid sequences become U+FFFD.
            if (m_clipboard)
                m_clipboard->guestDidProvideText(QString::fromUtf8(message.content));
            return;
        case VDAgentClipboardFormat::png:
            if (m_clipboard)
                m_clipboard->guestDidProvideImage(message.content);
            return;
        case VDAgentClipboardFormat::fileList:
            m_logger.error(QStringLiteral(
                "The guest sent clipboard files; that direction is not implemented; dropped"));
            return;
        // Clipboard data in any other format is ignored without a log entry.
        default:
            return;
        }
    case VDAgentIncomingMessage::Kind::fileTransferStatus:
        if (m_fileTransfer)
            m_fileTransfer->handleStatus(message.id, message.status);
        return;
    case VDAgentIncomingMessage::Kind::capabilities:
    case VDAgentIncomingMessage::Kind::ignored:
    case VDAgentIncomingMessage::Kind::clipboardRelease:
        return;
    }
}

std::unique_ptr<VDAgentFileTransfer> VNCSession::makeFileTransfer(VDAgentMessageSink *sink)
{
    auto transfer = std::make_unique<VDAgentFileTransfer>(sink, 65536, 15, 60, m_clock);
    const QPointer<VNCSession> weak(this);
    transfer->onProgress = [weak](const VDAgentFileTransfer::Progress &progress) {
        if (weak)
            weak->setFileDrop(FileDropPresentation{progress, std::nullopt, false, false});
    };
    transfer->onItemFinished = [weak](const VDAgentFileTransfer::Item &, const VDAgentFileTransfer::Result &result) {
        // Only a non-empty result, which carries a description, replaces the progress with a
        // message that stays up.
        if (weak && result)
            weak->setFileDrop(FileDropPresentation{std::nullopt, result->description(), true, true});
    };
    transfer->onQueueDrained = [weak] {
        // Reaching the end of the queue does not hide an error that is being shown.
        if (!weak || (weak->m_fileDrop && weak->m_fileDrop->isError))
            return;
        weak->setFileDrop(FileDropPresentation{std::nullopt, std::nullopt, false, true});
    };
    return transfer;
}

void VNCSession::pasteFiles(const QList<QUrl> &urls)
{
    if (!m_canAcceptFileDrops || urls.isEmpty())
        return;
    // Sent before the transfer check, so a held Super key is neutralised even when no transfer
    // exists yet.
    suppressStartMenu();
    if (!m_fileTransfer)
        return;
    // An empty presentation appears at once, before the transfer reports any progress.
    setFileDrop(FileDropPresentation{});
    m_fileTransfer->enqueue(urls);
}

void VNCSession::suppressStartMenu()
{
    const bool superHeld = std::any_of(m_pressedKeys.cbegin(), m_pressedKeys.cend(), [](const GuestKey &key) {
        // 0xFFEB and 0xFFEC are the keysyms VNCKeyMap gives the left and right Command keys, which
        // act as Super in the guest.
        return key.keysym == 0xFFEB || key.keysym == 0xFFEC;
    });
    if (!superHeld)
        return;
    // A lone Super press and release would open the guest's Start menu.
    const GuestKey control{0xFFE3, 59};
    m_pressedKeys.insert(control);
    m_connection->sendKey(control, true);
    m_pressedKeys.remove(control);
    m_connection->sendKey(control, false);
}

// MARK: published state

void VNCSession::setFrame(std::optional<GuestDisplayImage> frame)
{
    const bool wasSet = m_frame.has_value();
    m_frame = std::move(frame);
    // Setting a frame emits each time, with no comparison of images; only going from none to none
    // stays silent.
    if (wasSet || m_frame)
        Q_EMIT frameChanged();
}

void VNCSession::setGuestSize(QSizeF size)
{
    // This setter and the ones below emit only when the value actually changes.
    if (m_guestSize == size)
        return;
    m_guestSize = size;
    Q_EMIT guestSizeChanged();
}

void VNCSession::setConnected(bool connected)
{
    if (m_isConnected == connected)
        return;
    m_isConnected = connected;
    Q_EMIT connectedChanged();
}

void VNCSession::setFailureReason(std::optional<QString> reason)
{
    if (m_failureReason == reason)
        return;
    m_failureReason = std::move(reason);
    Q_EMIT failureReasonChanged();
}

void VNCSession::setCanAcceptFileDrops(bool can)
{
    if (m_canAcceptFileDrops == can)
        return;
    m_canAcceptFileDrops = can;
    Q_EMIT canAcceptFileDropsChanged();
}

void VNCSession::setFileDrop(std::optional<FileDropPresentation> presentation)
{
    if (m_fileDrop == presentation)
        return;
    m_fileDrop = std::move(presentation);
    Q_EMIT fileDropChanged();
}

void VNCSession::setGuestCursor(std::optional<GuestCursor> cursor)
{
    // Like setFrame: any new cursor emits, and clearing emits only when a cursor was set.
    const bool wasSet = m_guestCursor.has_value();
    m_guestCursor = std::move(cursor);
    if (wasSet || m_guestCursor)
        Q_EMIT guestCursorChanged();
}

} // namespace halvane
