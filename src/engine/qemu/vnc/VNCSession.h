#pragma once

#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/qemu/GuestDisplayTransport.h"
#include "engine/qemu/GuestResolutionFollowing.h"
#include "engine/qemu/vdagent/VDAgentFileTransfer.h"
#include "engine/qemu/vnc/GuestDisplayConnector.h"
#include "engine/qemu/vnc/LatestFrameSlot.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QSizeF>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace halvane {

class GuestClipboardBridge;
class VDAgentConnection;
struct VDAgentIncomingMessage;

// What a display window shows over the guest screen while files are dropped into it.
struct FileDropPresentation
{
    std::optional<VDAgentFileTransfer::Progress> progress;
    std::optional<QString> message;
    bool isError = false;
    bool isFinished = false;

    bool operator==(const FileDropPresentation &) const = default;
};

// The one object a display window of a QEMU guest talks to. It owns the guest's display
// transport (RFB or D-Bus, by channel), publishes the newest frame, the guest size and
// pointer, the connection state and a failure text; forwards keys (remembering which are
// held) and pointer events; asks the guest to follow the window size; reconnects by itself
// after a loss (three times, 1, 2 and 4 s apart, until a frame proves a connection works);
// and runs the SPICE agent channel next to the display for clipboard sharing and file drops.
//
// GUI thread only. Transports and the agent call back on threads of their own; those
// callbacks reach the session only through the frame slot, the agent mailbox or queued calls
// that carry the session's generation, which every connect and disconnect raises, so nothing
// of an old connection touches the session. The owner calls disconnect() when the display
// goes away; destroying the session alone does not end the connection's peers' work early.
class VNCSession final : public QObject
{
    Q_OBJECT

public:
    static constexpr double connectTimeoutSeconds = 15;
    static constexpr double agentConnectTimeoutSeconds = 10;
    static constexpr double agentFlushSeconds = 0.3;
    static constexpr int maximumReconnectAttempts = 3;

    // Makes the transport of a connect; tests put fake transports here.
    using ConnectorFactory = std::function<GuestDisplayConnector(const GuestDisplayChannel &, double timeoutSeconds)>;

    struct ConnectArguments
    {
        GuestDisplayChannel channel;
        std::optional<QString> agentSocketPath;
        bool sharesClipboard = false;
        bool acceptsFileDrops = false;
        std::optional<QUuid> vmID;
        bool followsWindowSize = false;
    };

    // `clipboard` must outlive the session (the display window builds it over the system
    // clipboard). `clock` runs every timer of the session and its agent side; `seconds`, a
    // monotonic time in seconds, times the resize rules (default: monotonic time for the
    // system clock, else the clock's own time).
    explicit VNCSession(GuestClipboardBridge *clipboard, Clock &clock = Clock::system(),
                        std::function<double()> seconds = {}, QObject *parent = nullptr);
    ~VNCSession() override;

    void setConnectorFactory(ConnectorFactory factory) { m_connectorFactory = std::move(factory); }

    // Published state.
    const std::optional<GuestDisplayImage> &frame() const { return m_frame; }
    QSizeF guestSize() const { return m_guestSize; }
    bool isConnected() const { return m_isConnected; }
    const std::optional<QString> &failureReason() const { return m_failureReason; }
    bool canAcceptFileDrops() const { return m_canAcceptFileDrops; }
    const std::optional<FileDropPresentation> &fileDrop() const { return m_fileDrop; }
    const std::optional<GuestCursor> &guestCursor() const { return m_guestCursor; }
    // The agent's file transfer while the agent is connected and drops are accepted.
    VDAgentFileTransfer *fileTransfer() const { return m_fileTransfer.get(); }
    // Removes a finished drop's presentation when it is still `expected`.
    void clearFileDrop(const std::optional<FileDropPresentation> &expected)
    {
        if (m_fileDrop == expected)
            setFileDrop(std::nullopt);
    }

    // Internal state, readable for the window and for tests.
    const QSet<GuestKey> &pressedKeys() const { return m_pressedKeys; }
    int generation() const { return m_generation; }
    int reconnectAttempts() const { return m_reconnectAttempts; }
    bool isConnecting() const { return m_connectTask.isValid(); }
    quint32 guestAgentCapabilities() const { return m_guestAgentCapabilities; }
    const GuestResizeThrottle &resizeThrottle() const { return m_resizeThrottle; }
    const GuestResizeProbe &resizeProbe() const { return m_resizeProbe; }
    std::optional<GuestResolution> currentGuestResolution() const;

    // Ignored while a connection exists (reconnect or disconnect first).
    void connect(const ConnectArguments &arguments);
    // Tears the connection down and connects again with the last arguments; nothing without
    // a previous connect. With true, the automatic reconnect count starts again.
    void reconnect(bool resettingAttempts);
    void disconnect();

    // The display area in points and its pixels per point.
    void displayAreaDidChange(QSizeF viewSize, double backingScale);
    void sendKey(GuestKey key, bool down);
    void releaseHeldKeys();
    // Pressed in order, released in reverse order, back to back.
    void sendKeyCombination(const QList<GuestKey> &keys);
    void sendPointer(quint8 buttonMask, int x, int y);
    // Copies files into the guest (a drop or a paste on the display).
    void pasteFiles(const QList<QUrl> &urls);

    // Steps of the resize rules, run by the session's timers.
    void deliverResizeIfDue();
    void expireResizeProbe();

Q_SIGNALS:
    void frameChanged();
    void guestSizeChanged();
    void connectedChanged();
    void failureReasonChanged();
    void canAcceptFileDropsChanged();
    void fileDropChanged();
    void guestCursorChanged();

private:
    static Task<void> runConnect(QPointer<VNCSession> session, std::function<Task<void>()> connect, int generation);
    static Task<void> runAgentConnect(QPointer<VNCSession> session, std::shared_ptr<VDAgentConnection> agent,
                                      QString socketPath, double timeoutSeconds);

    // Runs `work` on the GUI thread if the session still exists and `generation` is current.
    void post(int generation, std::function<void(VNCSession &)> work);
    bool isCurrent(int generation) const { return generation == m_generation; }

    void connectionWasLost(std::exception_ptr error);
    void deliverFrame(int generation, const std::shared_ptr<LatestFrameSlot<GuestDisplayImage>> &slot);
    void setGuestSize(QSizeF size);
    void checkProbe();
    void resetResolutionFollowing();
    void applyDisplayArea();

    void connectAgent(const QString &socketPath, bool sharesClipboard, bool acceptsFileDrops);
    void handleAgent(const VDAgentIncomingMessage &message);
    void agentDisconnected();
    std::unique_ptr<VDAgentFileTransfer> makeFileTransfer(VDAgentMessageSink *sink);
    void suppressStartMenu();

    void setFrame(std::optional<GuestDisplayImage> frame);
    void setConnected(bool connected);
    void setFailureReason(std::optional<QString> reason);
    void setCanAcceptFileDrops(bool can);
    void setFileDrop(std::optional<FileDropPresentation> presentation);
    void setGuestCursor(std::optional<GuestCursor> cursor);

    Clock &m_clock;
    std::function<double()> m_seconds;
    Logger m_logger{QStringLiteral("VNCSession")};
    ConnectorFactory m_connectorFactory;

    std::optional<GuestDisplayImage> m_frame;
    QSizeF m_guestSize;
    bool m_isConnected = false;
    std::optional<QString> m_failureReason;
    bool m_canAcceptFileDrops = false;
    std::optional<FileDropPresentation> m_fileDrop;
    std::optional<GuestCursor> m_guestCursor;

    std::shared_ptr<GuestDisplayTransport> m_connection;
    std::shared_ptr<VDAgentConnection> m_agent;
    Task<void> m_connectTask;
    QSet<GuestKey> m_pressedKeys;
    // The last pointer report, so that a closing connection can let go of held buttons.
    quint8 m_heldButtons = 0;
    QPoint m_lastPointer;
    GuestClipboardBridge *m_clipboard;
    std::unique_ptr<VDAgentFileTransfer> m_fileTransfer;
    std::optional<QUuid> m_vmID;
    bool m_didWarnAboutOutdatedGuestTools = false;
    quint32 m_guestAgentCapabilities = 0;
    std::optional<ConnectArguments> m_lastConnect;
    int m_generation = 0;
    int m_reconnectAttempts = 0;
    bool m_followsWindowSize = false;
    GuestResizeThrottle m_resizeThrottle;
    GuestResizeProbe m_resizeProbe;
    std::unique_ptr<ClockTimer> m_resizeTimer;
    std::unique_ptr<ClockTimer> m_probeTimer;
    // Never cancelled: a disconnect or reconnect makes a pending one stale. Each is kept with
    // its generation, and stale ones are dropped when the next one is made.
    std::vector<std::pair<int, std::unique_ptr<ClockTimer>>> m_reconnectTimers;
    std::optional<std::pair<QSizeF, double>> m_lastDisplayArea;
};

} // namespace halvane
