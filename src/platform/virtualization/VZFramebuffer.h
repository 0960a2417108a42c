#pragma once

#include <QByteArray>
#include <QObject>
#include <QSize>

namespace halvane {

// One frame of the guest screen: 32-bit pixels 0xAARRGGBB in native byte order, rows of
// `bytesPerLine` bytes (the layout of QImage::Format_ARGB32, so a view can wrap the bytes
// without converting them).
struct VZFramebufferImage
{
    int width = 0;
    int height = 0;
    qsizetype bytesPerLine = 0;
    QByteArray pixels;

    bool isNull() const { return pixels.isEmpty(); }
    quint32 pixel(int x, int y) const;
};

// The screen of the simulated guest: a test picture that shows what the machine is doing.
// Black while stopped, a boot progress bar while starting or restoring, colour bars with a
// marker that moves one step per frame while running, and the last picture dimmed while
// paused. Owned by its machine (a child QObject); lives on the machine's thread.
class VZFramebuffer final : public QObject
{
    Q_OBJECT

public:
    enum class Phase { off, booting, running, paused };
    Q_ENUM(Phase)

    QSize size() const { return m_size; }
    Phase phase() const { return m_phase; }
    // Counts the frames the running guest drew; kept in a saved machine state.
    quint64 frameNumber() const { return m_frameNumber; }

    // The current picture, drawn when asked for (and kept until the next change).
    VZFramebufferImage image() const;

Q_SIGNALS:
    // Once per change of phase and once per frame while running.
    void frameChanged();

private:
    friend class VZVirtualMachine;
    VZFramebuffer(QSize size, QObject *parent);

    void setPhase(Phase phase);
    void setFrameNumber(quint64 frame);
    void advanceFrame();

    QSize m_size;
    Phase m_phase = Phase::off;
    quint64 m_frameNumber = 0;
    mutable VZFramebufferImage m_cache;
    mutable bool m_cacheValid = false;
};

} // namespace halvane
