#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

namespace halvane {

class VZFramebuffer;
class VZVirtualMachine;

// The screen of a machine of the virtualization framework, scaled to fit with black bars;
// it follows the machine's framebuffer frame by frame. Shares ownership of the machine so
// the picture stays while the window shows it.
class VMDisplayView final : public QWidget
{
    Q_OBJECT

public:
    explicit VMDisplayView(std::shared_ptr<VZVirtualMachine> machine, QWidget *parent = nullptr);

    const std::shared_ptr<VZVirtualMachine> &virtualMachine() const { return m_machine; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::shared_ptr<VZVirtualMachine> m_machine;
    QPointer<VZFramebuffer> m_framebuffer;
};

} // namespace halvane
