/*
 * Shows a virtual machine's framebuffer scaled to fit, and holds a keyboard grab only while the
 * setting allows it and the view is visible, focused and in the active window. The constructor
 * connects frame changes to repaints and setting changes to updateGrab. Focus, hide and activation
 * events also call updateGrab, which compares the wanted state with m_grabbing and grabs or
 * releases only when it changes, so the destructor releases only a grab that was taken.
 */
#include "views/vmdisplay/VMDisplayView.h"

#include "core/settings/UserDefaults.h"
#include "platform/virtualization/VZFramebuffer.h"
#include "platform/virtualization/VZVirtualMachine.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace halvane {

VMDisplayView::VMDisplayView(std::shared_ptr<VZVirtualMachine> machine, bool automaticallyReconfiguresDisplay,
                             bool keepsHostCursorVisible, UserDefaults &defaults, QWidget *parent)
    : QWidget(parent), m_machine(std::move(machine)),
      m_automaticallyReconfiguresDisplay(automaticallyReconfiguresDisplay),
      m_keepsHostCursorVisible(keepsHostCursorVisible), m_defaults(defaults)
{
    // paintEvent covers every pixel with black before drawing the frame, so Qt need not clear the
    // background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(tr("Virtual machine display"));
    setFocusPolicy(Qt::StrongFocus);
    if (keepsHostCursorVisible)
        setCursor(Qt::ArrowCursor);
    if (m_machine)
        m_framebuffer = m_machine->framebuffer();
    // m_framebuffer is a QPointer, so a framebuffer destroyed before the view reads as null in
    // paintEvent instead of dangling.
    if (m_framebuffer)
        connect(m_framebuffer.data(), &VZFramebuffer::frameChanged, this, qOverload<>(&QWidget::update));
    // Turning the setting off (or on) applies to the open view at once.
    connect(&m_defaults, &UserDefaults::valueChanged, this, [this](const QString &key) {
        if (key == CapturesSystemKeysKey)
            updateGrab();
    });
}

VMDisplayView::~VMDisplayView()
{
    if (m_grabbing)
        releaseKeyboard();
}

bool VMDisplayView::capturesSystemKeys() const
{
    return m_defaults.boolean(CapturesSystemKeysKey, true);
}

void VMDisplayView::updateGrab()
{
    // All four conditions must hold: losing any one, such as the window deactivating while the
    // view keeps focus, releases the grab.
    const bool wanted = capturesSystemKeys() && isVisible() && hasFocus() && isActiveWindow();
    if (wanted == m_grabbing)
        return;
    m_grabbing = wanted;
    if (wanted)
        grabKeyboard();
    else
        releaseKeyboard();
}

void VMDisplayView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    updateGrab();
}

void VMDisplayView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    updateGrab();
}

void VMDisplayView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    updateGrab();
}

void VMDisplayView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange)
        updateGrab();
}

void VMDisplayView::mousePressEvent(QMouseEvent *event)
{
    // A click gives the view focus, and focusInEvent may then start the grab.
    setFocus(Qt::MouseFocusReason);
    event->accept();
}

bool VMDisplayView::focusNextPrevChild(bool)
{
    // Returning false keeps Tab and Backtab from moving focus out of the view.
    return false;
}

void VMDisplayView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!m_framebuffer)
        return;
    const VZFramebufferImage frame = m_framebuffer->image();
    if (frame.isNull() || frame.width <= 0 || frame.height <= 0)
        return;
    // This QImage wraps the frame's bytes without copying them, so frame must outlive drawImage;
    // as a local of this function it does.
    const QImage image(reinterpret_cast<const uchar *>(frame.pixels.constData()), frame.width, frame.height,
                       frame.bytesPerLine, QImage::Format_ARGB32);
    // The smaller ratio keeps the whole frame inside the view: a 1920×1080 frame in an 800×600
    // view gives min(0.417, 0.556) = 0.417, so it is drawn 800×450 and centred with 75-pixel black
    // bars above and below.
    const double scale = std::min(double(width()) / frame.width, double(height()) / frame.height);
    QRectF target(0, 0, frame.width * scale, frame.height * scale);
    target.moveCenter(QRectF(rect()).center());
    // Smoothing is used only when shrinking; at a scale of 1 or more the pixels are drawn
    // unfiltered.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, scale < 1);
    painter.drawImage(target, image);
}

} // namespace halvane
