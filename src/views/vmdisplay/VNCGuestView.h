#pragma once

#include "engine/qemu/GuestDisplayTransport.h"
#include "viewmodels/GeneralSettingsModel.h"
#include "views/vmdisplay/ScrollAccumulator.h"

#include <QCursor>
#include <QImage>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <optional>

class QClipboard;

namespace halvane {

class GuestClipboardBridge;
class UserDefaults;
class VNCSession;

// Shows a QEMU guest's screen (aspect fit, black bars) and turns the host's pointer, wheel,
// keyboard, paste and file drops into guest input through the display session.
//
// Keys are identified by the X keyboard code of the event (evdev + 8), mapped to the key
// positions the guest key tables use; the Meta key plays Command. Every key pressed on this
// view is released in the guest when the view loses the keyboard, is hidden, its window is
// deactivated or the view goes away, and held pointer buttons are released with them, so
// nothing stays down in the guest after the user moved elsewhere.
class VNCGuestView final : public QWidget
{
    Q_OBJECT

public:
    static inline const QString WindowsCommandAsControlKey = GeneralSettingsModel::CommandAsControlKey;

    enum class CommandKeyRoute { host, guest, pasteFiles };

    // `clipboard` and `defaults` must outlive the view; the session is held weakly.
    VNCGuestView(UserDefaults &defaults, QClipboard *clipboard, QWidget *parent = nullptr);
    ~VNCGuestView() override;

    void setSession(VNCSession *session);
    VNCSession *session() const { return m_session; }
    // The bridge of the session, consulted for file lists over the clipboard; may be null.
    void setClipboardBridge(GuestClipboardBridge *bridge) { m_bridge = bridge; }

    // The rectangle the picture fills, in widget coordinates.
    QRectF displayRect() const;
    // A widget position in guest pixels, clamped to the picture.
    QPoint guestPoint(QPointF position) const;
    quint8 buttonMask() const { return m_buttonMask; }
    bool hasClaimedInitialFocus() const { return m_hasClaimedInitialFocus; }

    // Where a key event carrying Meta goes.
    CommandKeyRoute route(const QKeyEvent &event, bool canPasteFiles) const;
    // Copies the clipboard's files into the guest; false when there was nothing to copy.
    bool pasteFilesFromHost();

    // Lets go of every key and button held in the guest.
    void releaseHeldInput();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    struct KeyParts
    {
        GuestKey key;
        quint16 physicalCode = 0; // before the Command mapping
        bool known = false;       // the event carried a usable key position
    };

    void sessionFrameChanged();
    // The widget rows that show guest rows first to last, as far as a repaint must reach.
    QRect picturedRows(int first, int last) const;
    void sessionCursorChanged();
    void updateCursor();
    void reportDisplayArea();
    void sendPointerAt(QPointF position);
    KeyParts keyParts(const QKeyEvent &event) const;
    GuestKey mapCommand(GuestKey key) const;
    bool commandAsControl() const;
    bool canPasteFiles() const;
    void sendKeyEvent(const QKeyEvent &event, bool down);

    UserDefaults &m_defaults;
    QClipboard *m_clipboard;
    QPointer<VNCSession> m_session;
    GuestClipboardBridge *m_bridge = nullptr;
    QList<QMetaObject::Connection> m_sessionConnections;
    bool m_hasClaimedInitialFocus = false;
    QSizeF m_guestSize;
    GuestDisplayImage m_frame; // keeps the bytes m_image wraps alive
    QImage m_image;
    std::optional<QCursor> m_cachedCursor;
    quint8 m_buttonMask = 0;
    ScrollAccumulator m_scroll;
};

} // namespace halvane
