#include "views/vmdisplay/VMDisplayView.h"

#include "platform/virtualization/VZFramebuffer.h"
#include "platform/virtualization/VZVirtualMachine.h"

#include <QImage>
#include <QPainter>

namespace halvane {

VMDisplayView::VMDisplayView(std::shared_ptr<VZVirtualMachine> machine, QWidget *parent)
    : QWidget(parent), m_machine(std::move(machine))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(tr("Virtual machine display"));
    setFocusPolicy(Qt::StrongFocus);
    if (m_machine)
        m_framebuffer = m_machine->framebuffer();
    if (m_framebuffer)
        connect(m_framebuffer.data(), &VZFramebuffer::frameChanged, this, qOverload<>(&QWidget::update));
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
    const QImage image(reinterpret_cast<const uchar *>(frame.pixels.constData()), frame.width, frame.height,
                       frame.bytesPerLine, QImage::Format_ARGB32);
    const double scale = std::min(double(width()) / frame.width, double(height()) / frame.height);
    QRectF target(0, 0, frame.width * scale, frame.height * scale);
    target.moveCenter(QRectF(rect()).center());
    painter.setRenderHint(QPainter::SmoothPixmapTransform, scale < 1);
    painter.drawImage(target, image);
}

} // namespace halvane
