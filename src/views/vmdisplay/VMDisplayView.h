#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

namespace halvane {

class UserDefaults;
class VZFramebuffer;
class VZVirtualMachine;

// The screen of a machine of the virtualization framework, scaled to fit with black bars;
// it follows the machine's framebuffer frame by frame. Shares ownership of the machine so
// the picture stays while the window shows it.
//
// With "HalvaneCapturesSystemKeys" on (the default) the view grabs the keyboard, so system
// shortcuts reach the guest, but only while it has the focus and its window is active: any
// focus change, deactivation, hiding, closing or destruction lets the grab go at once.
class VMDisplayView final : public QWidget
{
    Q_OBJECT

public:
    static inline const QString CapturesSystemKeysKey = QStringLiteral("HalvaneCapturesSystemKeys");
    static inline const QString AutoReconfigureKey = QStringLiteral("HalvaneDisplayAutoReconfigure");

    // `defaults` must outlive the view.
    VMDisplayView(std::shared_ptr<VZVirtualMachine> machine, bool automaticallyReconfiguresDisplay,
                  bool keepsHostCursorVisible, UserDefaults &defaults, QWidget *parent = nullptr);
    ~VMDisplayView() override;

    const std::shared_ptr<VZVirtualMachine> &virtualMachine() const { return m_machine; }
    bool automaticallyReconfiguresDisplay() const { return m_automaticallyReconfiguresDisplay; }
    bool keepsHostCursorVisible() const { return m_keepsHostCursorVisible; }
    bool capturesSystemKeys() const;
    bool holdsKeyboardGrab() const { return m_grabbing; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void updateGrab();

    std::shared_ptr<VZVirtualMachine> m_machine;
    QPointer<VZFramebuffer> m_framebuffer;
    bool m_automaticallyReconfiguresDisplay;
    bool m_keepsHostCursorVisible;
    UserDefaults &m_defaults;
    bool m_grabbing = false;
};

} // namespace halvane
