/*
 * Draws a guest display session's frames into a widget, fitted to its size with black bars, and
 * turns the widget's pointer, wheel, keyboard, clipboard file paste and file drops into guest
 * input through that session. setSession wires the session's frame, size, cursor and connection
 * signals to sessionFrameChanged and sessionCursorChanged. These keep their own handle on the
 * current frame, wrap its bytes in a QImage, repaint only the widget band covering the guest rows
 * that changed, and rebuild a scaled copy of the guest cursor. Widget positions reach the guest
 * through displayRect and guestPoint. Keys pass through keyParts, which maps the native scan code
 * to a key position and keysym, and through route, which decides whether a Meta shortcut stays
 * with the host, goes to the guest or pastes files. releaseHeldInput drops the held button mask
 * and the guest's held keys whenever focus, visibility, activation or the session changes.
 */
#include "views/vmdisplay/VNCGuestView.h"

#include "core/settings/UserDefaults.h"
#include "engine/qemu/vnc/GuestClipboardBridge.h"
#include "engine/qemu/vnc/VNCKeyMap.h"
#include "engine/qemu/vnc/VNCSession.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QRegion>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace halvane {

namespace {

// The guest takes file lists over the clipboard when its agent announces this capability.
constexpr quint32 vncGuestViewFileListCapability = 1u << 28;

// Left, middle and right in the guest protocol's bits; other buttons are not passed on.
quint8 vncGuestViewButtonBit(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton:
        return 1;
    case Qt::MiddleButton:
        return 2;
    case Qt::RightButton:
        return 4;
    default:
        return 0;
    }
}

// Characters of Meta shortcuts that stay with the host even when Command plays Control in the
// guest. route lowers the characters before checking, so Shift+Meta+Q still matches "q".
bool vncGuestViewIsHostReserved(const QString &characters)
{
    static const QSet<QString> reserved{QStringLiteral("q"), QStringLiteral("h"), QStringLiteral("m"),
                                        QStringLiteral(","), QStringLiteral("`"), QStringLiteral("~")};
    return reserved.contains(characters);
}

// What the key produces without Control, Alt or Meta; Shift is kept, as the guest's key
// tables expect.
std::optional<QString> vncGuestViewCharacters(const QKeyEvent &event)
{
    const int key = event.key();
    // Letters are rebuilt from the key code rather than the event text, which Control or Meta can
    // turn into a control character or nothing; e.g. Ctrl+Shift+A gives "A", Ctrl+A gives "a".
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        const QChar letter(key);
        return QString(event.modifiers().testFlag(Qt::ShiftModifier) ? letter : letter.toLower());
    }
    // Other keys below Qt's special-key range already carry a Unicode code point and are used as
    // is.
    if (key > 0 && key < 0x01000000)
        return QString(QChar(key));
    // Special keys fall back to the event's text, but only when its first character is printable;
    // otherwise there are no characters.
    const QString text = event.text();
    if (!text.isEmpty() && text.at(0).isPrint())
        return text;
    return std::nullopt;
}

// The first and last guest rows that differ between two frames of the same shape; nothing when
// none does, all rows when the shapes differ. Frames from a framebuffer that changed in one
// place share every other row's bytes, so each side is scanned only up to its first change.
std::optional<std::pair<int, int>> vncGuestViewChangedRows(const GuestDisplayImage &previous,
                                                           const GuestDisplayImage &next)
{
    const std::pair<int, int> all{0, next.height - 1};
    // A change of width, height or stride, or a next frame too short to hold all its rows, makes
    // every row count as changed.
    if (previous.isNull() || previous.width != next.width || previous.height != next.height
        || previous.bytesPerLine != next.bytesPerLine || next.pixels.size() < next.bytesPerLine * next.height)
        return all;
    const char *before = previous.pixels.constData();
    const char *after = next.pixels.constData();
    // The same byte buffer on both sides means no row can differ.
    if (before == after)
        return std::nullopt;
    // Only width times 4 bytes per row are compared, the pixels of a 32-bit row, so padding at the
    // end of each line never counts as a change.
    const size_t rowBytes = size_t(next.width) * 4;
    const auto rowDiffers = [&](int y) {
        const qsizetype offset = qsizetype(y) * next.bytesPerLine;
        return std::memcmp(before + offset, after + offset, rowBytes) != 0;
    };
    // Scans down from the top to the first differing row, then up from the bottom, stopping at
    // that row; e.g. with 600 rows where only rows 100 and 140 changed, 101 rows are compared from
    // the top, 460 from the bottom, and {100, 140} is returned.
    int first = 0;
    while (first < next.height && !rowDiffers(first))
        ++first;
    if (first == next.height)
        return std::nullopt;
    int last = next.height - 1;
    while (last > first && !rowDiffers(last))
        --last;
    return std::pair<int, int>{first, last};
}

} // namespace

VNCGuestView::VNCGuestView(UserDefaults &defaults, QClipboard *clipboard, QWidget *parent)
    : QWidget(parent), m_defaults(defaults), m_clipboard(clipboard)
{
    // Strong focus takes the keyboard on click and on Tab; mouse tracking sends pointer moves with
    // no button held, so the guest sees hovering.
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAcceptDrops(true);
    // paintEvent covers every pixel itself, bars and picture, so Qt skips erasing the background
    // first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // With input methods off, keys arrive as raw key events rather than composed text.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setAccessibleName(tr("Virtual machine display"));
    updateCursor();
}

VNCGuestView::~VNCGuestView()
{
    // Keys and buttons still held are let go in the guest before the view goes.
    releaseHeldInput();
}

void VNCGuestView::setSession(VNCSession *session)
{
    // Setting the same session again keeps its connections and held input.
    if (m_session == session)
        return;
    // Held input belongs to the old session, so it is released there before the pointer switches.
    releaseHeldInput();
    for (const QMetaObject::Connection &connection : std::as_const(m_sessionConnections))
        disconnect(connection);
    m_sessionConnections.clear();
    m_session = session;
    if (session) {
        m_sessionConnections << connect(session, &VNCSession::frameChanged, this, &VNCGuestView::sessionFrameChanged);
        m_sessionConnections << connect(session, &VNCSession::guestSizeChanged, this, &VNCGuestView::sessionFrameChanged);
        m_sessionConnections << connect(session, &VNCSession::guestCursorChanged, this, &VNCGuestView::sessionCursorChanged);
        // A lost connection forgets the guest's held keys; nothing is left to release.
        m_sessionConnections << connect(session, &VNCSession::connectedChanged, this, [this] {
            if (m_session && !m_session->isConnected())
                m_buttonMask = 0;
        });
    }
    // Pulling frame, cursor and widget size at once shows a session that already has a picture,
    // and clears the picture when the session is null.
    sessionFrameChanged();
    sessionCursorChanged();
    reportDisplayArea();
}

void VNCGuestView::sessionFrameChanged()
{
    const QSizeF size = m_session ? m_session->guestSize() : QSizeF();
    bool repaintAll = false;
    // A new guest size changes the scale, so the cursor is rebuilt at the new scale and the whole
    // widget repaints.
    if (size != m_guestSize) {
        m_guestSize = size;
        m_cachedCursor.reset();
        updateCursor();
        repaintAll = true;
    }
    std::optional<std::pair<int, int>> changedRows;
    if (m_session && m_session->frame() && !m_session->frame()->isNull()) {
        const GuestDisplayImage &next = *m_session->frame();
        // Without a previous picture there is nothing to compare against, so everything repaints.
        if (m_image.isNull())
            repaintAll = true;
        else
            changedRows = vncGuestViewChangedRows(m_frame, next);
        m_frame = next;
        // QImage is built over m_frame's bytes without owning them, so it must be rebuilt every
        // time m_frame is replaced.
        m_image = QImage(reinterpret_cast<const uchar *>(m_frame.pixels.constData()), m_frame.width, m_frame.height,
                         m_frame.bytesPerLine, QImage::Format_RGB32);
        // A frame whose size disagrees with the reported guest size is repainted whole rather than
        // by band.
        if (m_image.width() != int(m_guestSize.width()) || m_image.height() != int(m_guestSize.height()))
            repaintAll = true;
    } else {
        // Losing the picture repaints only when one was shown, to paint the black.
        repaintAll = repaintAll || !m_image.isNull();
        m_frame = {};
        m_image = {};
    }
    // The first picture in a window takes the keyboard once; later the user decides.
    if (!m_hasClaimedInitialFocus && !m_image.isNull() && window() && window()->isVisible()) {
        if (!hasFocus())
            setFocus(Qt::OtherFocusReason);
        m_hasClaimedInitialFocus = true;
    }
    // An empty result from the row comparison means an identical frame, so nothing is invalidated
    // at all.
    if (repaintAll)
        update();
    else if (changedRows)
        update(picturedRows(changedRows->first, changedRows->second));
}

QRect VNCGuestView::picturedRows(int first, int last) const
{
    const QRectF target = displayRect();
    // With no picture the band can't be placed, so the whole widget is returned.
    if (m_image.isNull() || m_image.height() <= 0)
        return rect();
    // E.g. a 600-row guest shown 900 pixels tall at top 0 gives scale 1.5; rows 100 to 140 give
    // top 147 and bottom 214.5, so the band starts at y 146 and is 70 rows tall, before clipping
    // to the widget.
    const double scale = target.height() / m_image.height();
    // Filtering reads a guest pixel's neighbours, so the band reaches two guest rows further
    // each way, and a pixel more for rounding. It spans the whole picture's width: the
    // picture's rows then paint exactly as in a full repaint.
    const double top = target.top() + (first - 2) * scale;
    const double bottom = target.top() + (last + 3) * scale;
    const int y0 = int(std::floor(top)) - 1;
    const int y1 = int(std::ceil(bottom)) + 1;
    const QRect wide = target.toAlignedRect();
    return QRect(wide.left(), y0, wide.width(), y1 - y0).intersected(rect());
}

void VNCGuestView::sessionCursorChanged()
{
    m_cachedCursor.reset();
    updateCursor();
}

QRectF VNCGuestView::displayRect() const
{
    const QRectF bounds = rect();
    // Until the guest size is known the whole widget is the target.
    if (m_guestSize.width() <= 0 || m_guestSize.height() <= 0)
        return bounds;
    // The smaller scale fits the picture inside while keeping its aspect; e.g. a 1024x768 guest in
    // a 1600x900 widget scales by 900/768 = 1.171875 to 1200x900, centred with 200-pixel bars left
    // and right.
    const double scale = std::min(bounds.width() / m_guestSize.width(), bounds.height() / m_guestSize.height());
    QRectF picture(QPointF(), m_guestSize * scale);
    picture.moveCenter(bounds.center());
    return picture;
}

QPoint VNCGuestView::guestPoint(QPointF position) const
{
    const QRectF r = displayRect();
    if (r.width() <= 0 || r.height() <= 0 || m_guestSize.width() <= 0 || m_guestSize.height() <= 0)
        return {0, 0};
    // The position's fraction of the picture is scaled to guest pixels, rounded, then clamped, so
    // points on the bars land on the nearest edge; with the picture above, widget x 200 gives 0
    // and x 1400 gives 1024, clamped to 1023.
    const double x = std::round((position.x() - r.left()) / r.width() * m_guestSize.width());
    const double y = std::round((position.y() - r.top()) / r.height() * m_guestSize.height());
    const int maxX = int(m_guestSize.width()) - 1;
    const int maxY = int(m_guestSize.height()) - 1;
    return {int(std::clamp(x, 0.0, double(std::max(maxX, 0)))), int(std::clamp(y, 0.0, double(std::max(maxY, 0))))};
}

void VNCGuestView::updateCursor()
{
    if (!m_session || !m_session->guestCursor() || m_guestSize.width() <= 0) {
        // The host pointer never covers the guest's: either its own shape shows or nothing.
        setCursor(Qt::BlankCursor);
        return;
    }
    // The scaled cursor is cached; sessionCursorChanged, a new guest size and resizeEvent clear
    // it, so the shape is rescaled only then.
    if (!m_cachedCursor) {
        const GuestCursor &guest = *m_session->guestCursor();
        if (guest.image.isNull()) {
            setCursor(Qt::BlankCursor);
            return;
        }
        const QImage shape(reinterpret_cast<const uchar *>(guest.image.pixels.constData()), guest.image.width,
                           guest.image.height, guest.image.bytesPerLine, QImage::Format_ARGB32);
        // The cursor is scaled by the picture's factor so it matches the guest's drawn size; each
        // side stays at least one pixel and the hot spot scales with it.
        const double scale = displayRect().width() / m_guestSize.width();
        const QSize size(std::max(1, int(std::round(shape.width() * scale))),
                         std::max(1, int(std::round(shape.height() * scale))));
        const QPixmap pixmap = QPixmap::fromImage(shape.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        m_cachedCursor = QCursor(pixmap, int(std::round(guest.hotSpot.x() * scale)),
                                 int(std::round(guest.hotSpot.y() * scale)));
    }
    setCursor(*m_cachedCursor);
}

void VNCGuestView::reportDisplayArea()
{
    // The session hears the widget's size in logical pixels together with its device pixel ratio,
    // on setSession and on each resize.
    if (m_session && window())
        m_session->displayAreaDidChange(QSizeF(size()), devicePixelRatioF());
}

void VNCGuestView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (m_image.isNull()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    const QRectF target = displayRect();
    // Only the bars beside the picture need black; the picture covers the rest.
    const QRect inner = target.toAlignedRect();
    // The aligned picture rectangle is shrunk by a pixel on each side before subtracting, so edge
    // pixels the picture may only partly cover are filled black first and the picture is drawn
    // over them.
    for (const QRect &bar : QRegion(rect()).subtracted(QRegion(inner.adjusted(1, 1, -1, -1))))
        painter.fillRect(bar, Qt::black);
    // Sharp guest pixels when enlarged, filtered when shrunk.
    const bool shrinking = target.width() * devicePixelRatioF() < m_image.width();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, shrinking);
    painter.drawImage(target, m_image);
}

void VNCGuestView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A new size changes the scale, so the cursor is rescaled and the session is told the new
    // area.
    m_cachedCursor.reset();
    updateCursor();
    reportDisplayArea();
}

void VNCGuestView::sendPointerAt(QPointF position)
{
    const QPoint point = guestPoint(position);
    if (m_session)
        m_session->sendPointer(m_buttonMask, point.x(), point.y());
}

void VNCGuestView::mousePressEvent(QMouseEvent *event)
{
    const quint8 bit = vncGuestViewButtonBit(event->button());
    // Buttons other than left, middle and right send nothing.
    if (bit == 0)
        return;
    // The mask keeps every button still held, so each pointer message carries all of them and
    // moves while dragging keep them down.
    m_buttonMask |= bit;
    setFocus(Qt::MouseFocusReason);
    sendPointerAt(event->position());
}

void VNCGuestView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The guest counts its own double clicks; the second press is a plain press.
    mousePressEvent(event);
}

void VNCGuestView::mouseReleaseEvent(QMouseEvent *event)
{
    const quint8 bit = vncGuestViewButtonBit(event->button());
    if (bit == 0)
        return;
    // Only this button's bit is cleared; other held buttons stay in the mask.
    m_buttonMask &= quint8(~bit);
    sendPointerAt(event->position());
}

void VNCGuestView::mouseMoveEvent(QMouseEvent *event)
{
    sendPointerAt(event->position());
}

void VNCGuestView::wheelEvent(QWheelEvent *event)
{
    event->accept();
    const QPoint point = guestPoint(event->position());
    // A new touchpad gesture starts from empty accumulators so a leftover fraction of the last one
    // adds no step.
    if (event->phase() == Qt::ScrollBegin)
        m_scroll = {};
    const bool precise = !event->pixelDelta().isNull();
    // Wheels report eighths of a degree, 120 to a notch; touchpads report points.
    const QPointF delta = precise ? QPointF(event->pixelDelta()) : QPointF(event->angleDelta()) / 120.0;
    // take is given each axis's stored state, the delta and whether it is in pixels, and yields a
    // signed count of whole steps.
    const int v = ScrollAccumulator::take(m_scroll.vertical, delta.y(), precise);
    const int h = ScrollAccumulator::take(m_scroll.horizontal, delta.x(), precise);
    // Each step is a press then a release of the direction's bit at the pointer, with held buttons
    // kept in both messages: positive vertical counts use 8, negative 16, positive horizontal 32,
    // negative 64.
    const auto clicks = [&](int count, quint8 bit) {
        for (int i = 0; i < count; ++i) {
            if (!m_session)
                return;
            m_session->sendPointer(m_buttonMask | bit, point.x(), point.y());
            m_session->sendPointer(m_buttonMask, point.x(), point.y());
        }
    };
    clicks(v > 0 ? v : 0, 8);
    clicks(v < 0 ? -v : 0, 16);
    clicks(h > 0 ? h : 0, 32);
    clicks(h < 0 ? -h : 0, 64);
}

bool VNCGuestView::commandAsControl() const
{
    return GeneralSettingsModel::commandAsControl(m_defaults);
}

GuestKey VNCGuestView::mapCommand(GuestKey key) const
{
    // With the setting off every key passes unchanged; with it on, the two physical codes below
    // are replaced by the keysym and code pairs given.
    if (!commandAsControl())
        return key;
    if (key.keyCode == 54)
        return {0xFFE4, 62};
    if (key.keyCode == 55)
        return {0xFFE3, 59};
    return key;
}

VNCGuestView::KeyParts VNCGuestView::keyParts(const QKeyEvent &event) const
{
    KeyParts parts;
    // The native scan code must map to a key position; otherwise the parts stay unknown with a
    // zero key.
    const std::optional<quint16> code = VNCKeyMap::macKeyCode(event.nativeScanCode());
    if (!code)
        return parts;
    parts.known = true;
    parts.physicalCode = *code;
    // The keysym comes from the position plus the produced characters, 0 when the map has none;
    // physicalCode keeps the position before mapCommand, so modifier checks see the real key.
    const std::optional<quint32> keysym = VNCKeyMap::keysym(*code, vncGuestViewCharacters(event));
    parts.key = mapCommand(GuestKey{keysym.value_or(0), *code});
    return parts;
}

bool VNCGuestView::canPasteFiles() const
{
    // Files can be pasted only into a session that takes file drops while the host clipboard holds
    // URLs; those are narrowed to local files when pasting.
    if (!m_session || !m_session->canAcceptFileDrops() || !m_clipboard)
        return false;
    const QMimeData *data = m_clipboard->mimeData();
    return data && data->hasUrls();
}

VNCGuestView::CommandKeyRoute VNCGuestView::route(const QKeyEvent &event, bool canPasteFiles) const
{
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    // Keys without Meta, or with no connected session, are left to the host.
    if (!modifiers.testFlag(Qt::MetaModifier) || !m_session || !m_session->isConnected())
        return CommandKeyRoute::host;
    const QString c = vncGuestViewCharacters(event).value_or(QString()).toLower();
    // Only these four modifiers count, so other flags such as keypad don't spoil the exact match
    // with Meta alone.
    const Qt::KeyboardModifiers flags =
        modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // Meta+V with files on the clipboard copies them as files, unless the guest takes the list
    // itself, which needs Command as Control, an active bridge sharing files and the agent's
    // file-list capability; then it falls through and reaches the guest.
    if (flags == Qt::MetaModifier && c == QStringLiteral("v") && canPasteFiles) {
        const bool guestTakesFileLists = commandAsControl() && m_bridge && m_bridge->isActive()
                                         && m_bridge->sharesFiles
                                         && (m_session->guestAgentCapabilities() & vncGuestViewFileListCapability);
        if (!guestTakesFileLists)
            return CommandKeyRoute::pasteFiles;
    }
    if (!commandAsControl())
        return CommandKeyRoute::host;
    // Meta with Control stays with the host; otherwise only reserved characters do, e.g. Meta+Q
    // stays on the host while Meta+C reaches the guest.
    if (modifiers.testFlag(Qt::ControlModifier))
        return CommandKeyRoute::host;
    return vncGuestViewIsHostReserved(c) ? CommandKeyRoute::host : CommandKeyRoute::guest;
}

bool VNCGuestView::pasteFilesFromHost()
{
    if (!canPasteFiles())
        return false;
    QList<QUrl> urls;
    // Only local file URLs are sent; a clipboard holding only other URLs returns false, so the
    // keystroke goes on to the guest.
    for (const QUrl &url : m_clipboard->mimeData()->urls()) {
        if (url.isLocalFile())
            urls << url;
    }
    if (urls.isEmpty())
        return false;
    m_session->pasteFiles(urls);
    return true;
}

namespace {

// Whether an enabled action the key would trigger listens here: one of this window's, or an
// application-wide one of any window.
bool vncGuestViewHostTakes(const QWidget &view, const QKeyEvent &key)
{
    // The pressed combination is compared as a one-key sequence against each of an action's
    // shortcuts.
    const QKeySequence pressed(key.keyCombination());
    const auto takes = [&pressed](const QAction *action, bool applicationWideOnly) {
        if (!action->isEnabled() || action->shortcut().isEmpty())
            return false;
        if (applicationWideOnly && action->shortcutContext() != Qt::ApplicationShortcut)
            return false;
        return action->shortcuts().contains(pressed);
    };
    const QWidget *own = view.window();
    // Actions under this window count whatever their context; under other top-level windows only
    // those with application-wide context.
    for (const QAction *action : own->findChildren<QAction *>())
        if (takes(action, false))
            return true;
    for (const QWidget *top : QApplication::topLevelWidgets()) {
        if (top == own)
            continue;
        for (const QAction *action : top->findChildren<QAction *>())
            if (takes(action, true))
                return true;
    }
    return false;
}

} // namespace

bool VNCGuestView::event(QEvent *event)
{
    // ShortcutOverride arrives before Qt matches shortcuts; accepting it turns the key into an
    // ordinary key press here instead of a shortcut.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        // The application's own shortcuts (Quit, Settings, the VM menu) stay with it, as the
        // menus show them. Other keys without Meta go to the guest as they would on its own
        // keyboard; Meta shortcuts only when routed there.
        if (vncGuestViewHostTakes(*this, *key))
            return QWidget::event(event);
        // Keys without Meta, and Meta keys routed to the guest or to a file paste, are claimed;
        // Meta keys routed to the host are left to the shortcut system.
        if (!key->modifiers().testFlag(Qt::MetaModifier) || route(*key, canPasteFiles()) != CommandKeyRoute::host) {
            event->accept();
            return true;
        }
        return QWidget::event(event);
    }
    return QWidget::event(event);
}

void VNCGuestView::sendKeyEvent(const QKeyEvent &event, bool down)
{
    const KeyParts parts = keyParts(event);
    if (!m_session)
        return;
    // A key with no known position is still sent, as a zero keysym and code, in the given
    // direction.
    if (!parts.known) {
        m_session->sendKey(GuestKey{0, 0}, down);
        return;
    }
    m_session->sendKey(parts.key, down);
}

void VNCGuestView::keyPressEvent(QKeyEvent *event)
{
    event->accept();
    const KeyParts parts = keyParts(*event);
    // Modifiers are recognised by physical position, before mapCommand, so a remapped Command key
    // is still treated as a modifier.
    if (parts.known && VNCKeyMap::modifierKeysyms().contains(parts.physicalCode)) {
        if (!m_session)
            return;
        if (parts.physicalCode == 57) { // Caps Lock: each toggle is one tap in the guest
            m_session->sendKey(parts.key, true);
            m_session->sendKey(parts.key, false);
            return;
        }
        // Each physical modifier is pressed and released on its own, so letting go of one
        // side while the other is held never leaves it down in the guest.
        if (!event->isAutoRepeat())
            m_session->sendKey(parts.key, true);
        return;
    }
    // A Meta shortcut is sent as a press followed at once by a release, so the guest sees one
    // complete tap per shortcut.
    const bool command = event->modifiers().testFlag(Qt::MetaModifier);
    // A file paste that finds nothing to copy goes on to the guest as a plain shortcut.
    if (command && route(*event, canPasteFiles()) == CommandKeyRoute::pasteFiles && pasteFilesFromHost())
        return;
    // Repeats of a Meta shortcut are dropped, so holding e.g. Meta+C sends it once.
    if (event->isAutoRepeat() && command)
        return;
    sendKeyEvent(*event, true);
    if (command)
        sendKeyEvent(*event, false);
}

void VNCGuestView::keyReleaseEvent(QKeyEvent *event)
{
    event->accept();
    // Auto-repeat releases are dropped, so a held key reaches the guest as repeated presses and
    // one release.
    if (event->isAutoRepeat())
        return;
    const KeyParts parts = keyParts(*event);
    // Caps Lock was sent as a full tap on press, so its release is ignored.
    if (parts.known && parts.physicalCode == 57)
        return;
    sendKeyEvent(*event, false);
}

void VNCGuestView::releaseHeldInput()
{
    if (!m_session)
        return;
    // The session lets go of every key it still holds down in the guest.
    m_session->releaseHeldKeys();
    if (m_buttonMask != 0) {
        m_buttonMask = 0;
        // The button release goes where the host pointer is now, mapped into the guest and
        // clamped.
        const QPoint point = guestPoint(mapFromGlobal(QCursor::pos()).toPointF());
        m_session->sendPointer(0, point.x(), point.y());
    }
}

void VNCGuestView::focusOutEvent(QFocusEvent *event)
{
    releaseHeldInput();
    QWidget::focusOutEvent(event);
}

void VNCGuestView::hideEvent(QHideEvent *event)
{
    releaseHeldInput();
    QWidget::hideEvent(event);
}

void VNCGuestView::changeEvent(QEvent *event)
{
    // Only losing activation releases input; gaining it leaves input alone.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow())
        releaseHeldInput();
    QWidget::changeEvent(event);
}

void VNCGuestView::dragEnterEvent(QDragEnterEvent *event)
{
    // Drags are accepted only while the session takes file drops and the data carries URLs; the
    // same test repeats on every move.
    if (m_session && m_session->canAcceptFileDrops() && event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void VNCGuestView::dragMoveEvent(QDragMoveEvent *event)
{
    if (m_session && m_session->canAcceptFileDrops() && event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void VNCGuestView::dropEvent(QDropEvent *event)
{
    QList<QUrl> urls;
    for (const QUrl &url : event->mimeData()->urls()) {
        if (url.isLocalFile())
            urls << url;
    }
    if (urls.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // Files go to the session only if it still takes drops when they land.
    if (m_session && m_session->canAcceptFileDrops())
        m_session->pasteFiles(urls);
}

// Returning false keeps Tab and Shift+Tab from moving focus, so they arrive here as key presses.
bool VNCGuestView::focusNextPrevChild(bool)
{
    // Tab belongs to the guest.
    return false;
}

} // namespace halvane
