#pragma once

#include "engine/GuestDisplayHandle.h"
#include "engine/qemu/WindowsDriversDisc.h"
#include "engine/qemu/vnc/VNCSession.h"
#include "models/RecordValueTypes.h"

#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;

namespace halvane {

class FileDropOverlay;
class GuestClipboardBridge;
class SystemPasteboard;
class UserDefaults;
class VNCGuestView;

// A running QEMU guest's display: the guest view over one display session that the view
// opens when shown and closes when it goes away, a waiting or failure page while there is
// no picture, a notice with Reconnect when the connection drops, the graphics-driver notice
// of the D-Bus display, the file-drop panel, and the key-combination actions for the
// window's toolbar.
class VNCDisplayView final : public QWidget
{
    Q_OBJECT

public:
    enum class State { waiting, unavailable, showing, connectionLost };

    struct Arguments
    {
        GuestDisplayChannel channel;
        std::optional<QUuid> vmID;
        std::optional<QString> agentSocketPath;
        bool sharesClipboard = false;
        bool acceptsFileDrops = false;
        GuestDisplayHandle::AcceleratedDriverStatusFunction acceleratedDriverStatus; // D-Bus only
        bool followsWindowSize = false;
        // How the guest's Windows is being installed, which the setup steps follow.
        WindowsSetupMode setupMode = WindowsSetupMode::manual;
        // Which keys the Send Keys menu offers.
        VMOSType os = VMOSType::windows;
    };

    static constexpr int driverPollMilliseconds = 5000;
    static constexpr int finishedDropMilliseconds = 2000;
    static constexpr int failedDropMilliseconds = 6000;

    struct KeyCombination
    {
        QString label;
        QList<GuestKey> keys;
    };
    static const QList<GuestKey> &controlAltDelete();
    // The Send Keys menu's entries for a guest system, in order; an empty label is a divider.
    static const QList<KeyCombination> &keyCombinations(VMOSType os);

    // `defaults` must outlive the view. `connectorFactory` replaces the real transports
    // (tests only).
    VNCDisplayView(Arguments arguments, UserDefaults &defaults, QWidget *parent = nullptr,
                   VNCSession::ConnectorFactory connectorFactory = {});
    ~VNCDisplayView() override;

    VNCSession &session() { return *m_session; }
    VNCGuestView *guestView() const { return m_guestView; }
    FileDropOverlay *fileDropOverlay() const { return m_overlay; }
    State state() const { return m_state; }
    bool showsConnectionLostNotice() const;
    bool showsDriverNotice() const;
    QString noticeReason() const; // the reason shown on the page or the notice

    // For the window's toolbar: enabled only while the session is connected.
    QAction *sendKeysAction() const { return m_sendKeysAction; }
    QAction *controlAltDeleteAction() const { return m_controlAltDeleteAction; }
    QAction *setupStepsAction() const { return m_setupStepsAction; }

    void reconnect();
    void dismissDriverNotice();
    void sendControlAltDelete();
    // Asks the guest about its graphics driver (every 5 s while undecided).
    void pollDriver();
    bool isPollingDriver() const { return m_driverTimer.isActive(); }

Q_SIGNALS:
    void connectedChanged(bool connected);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    void fileDropChanged();
    void placeOverlay();
    void showSetupSteps();

    Arguments m_arguments;
    UserDefaults &m_defaults;
    std::unique_ptr<SystemPasteboard> m_pasteboard;
    std::unique_ptr<GuestClipboardBridge> m_bridge;
    std::unique_ptr<VNCSession> m_session;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_waitingPage = nullptr;
    QWidget *m_unavailablePage = nullptr;
    QLabel *m_unavailableReason = nullptr;
    VNCGuestView *m_guestView = nullptr;
    QWidget *m_lostNotice = nullptr;
    QLabel *m_lostReason = nullptr;
    QWidget *m_driverNotice = nullptr;
    FileDropOverlay *m_overlay = nullptr;
    QAction *m_sendKeysAction = nullptr;
    QAction *m_controlAltDeleteAction = nullptr;
    QAction *m_setupStepsAction = nullptr;
    std::unique_ptr<QMenu> m_sendKeysMenu;
    QTimer m_driverTimer;
    bool m_wantsDriverNotice = false;
    bool m_dismissedDriverNotice = false;
    std::optional<bool> m_lastDropFinished;
    State m_state = State::waiting;
};

} // namespace halvane
