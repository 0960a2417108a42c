/*
 * Holds the display geometry of the two graphics device kinds. Each concrete configuration keeps a
 * list of per-screen sizes and reports the first entry's width and height through the shared
 * abstract interface. The value classes store whatever numbers they are given without checking
 * them, and the list setters replace the whole list at once.
 */
#pragma once

#include <QList>

namespace halvane {

// One virtio GPU scan-out (a guest monitor).
class VZVirtioGraphicsScanoutConfiguration
{
public:
    VZVirtioGraphicsScanoutConfiguration(qint64 widthInPixels, qint64 heightInPixels)
        : m_width(widthInPixels), m_height(heightInPixels)
    {
    }

    qint64 widthInPixels() const { return m_width; }
    qint64 heightInPixels() const { return m_height; }

private:
    qint64 m_width;
    qint64 m_height;
};

// One display of a Mac graphics device.
class VZMacGraphicsDisplayConfiguration
{
public:
    VZMacGraphicsDisplayConfiguration(qint64 widthInPixels, qint64 heightInPixels, qint64 pixelsPerInch)
        : m_width(widthInPixels), m_height(heightInPixels), m_pixelsPerInch(pixelsPerInch)
    {
    }

    qint64 widthInPixels() const { return m_width; }
    qint64 heightInPixels() const { return m_height; }
    qint64 pixelsPerInch() const { return m_pixelsPerInch; }

private:
    qint64 m_width;
    qint64 m_height;
    qint64 m_pixelsPerInch;
};

// Abstract base whose constructors are protected, so only subclasses create or copy it, and
// copying through a base reference does not compile elsewhere.
class VZGraphicsDeviceConfiguration
{
public:
    virtual ~VZGraphicsDeviceConfiguration() = default;

    // Size of the first scan-out or display, {0, 0} without one.
    virtual qint64 primaryWidth() const = 0;
    virtual qint64 primaryHeight() const = 0;

protected:
    VZGraphicsDeviceConfiguration() = default;
    VZGraphicsDeviceConfiguration(const VZGraphicsDeviceConfiguration &) = default;
};

// Generic platform graphics.
class VZVirtioGraphicsDeviceConfiguration final : public VZGraphicsDeviceConfiguration
{
public:
    const QList<VZVirtioGraphicsScanoutConfiguration> &scanouts() const { return m_scanouts; }
    void setScanouts(const QList<VZVirtioGraphicsScanoutConfiguration> &scanouts) { m_scanouts = scanouts; }

    // An empty scan-out list reports 0 for both width and height; otherwise only the first
    // scan-out counts, whatever follows it.
    qint64 primaryWidth() const override { return m_scanouts.isEmpty() ? 0 : m_scanouts.first().widthInPixels(); }
    qint64 primaryHeight() const override { return m_scanouts.isEmpty() ? 0 : m_scanouts.first().heightInPixels(); }

private:
    QList<VZVirtioGraphicsScanoutConfiguration> m_scanouts;
};

// Mac platform graphics.
class VZMacGraphicsDeviceConfiguration final : public VZGraphicsDeviceConfiguration
{
public:
    const QList<VZMacGraphicsDisplayConfiguration> &displays() const { return m_displays; }
    void setDisplays(const QList<VZMacGraphicsDisplayConfiguration> &displays) { m_displays = displays; }

    // Same rule as the virtio device: the first display's size, or 0 with none; pixelsPerInch
    // plays no part.
    qint64 primaryWidth() const override { return m_displays.isEmpty() ? 0 : m_displays.first().widthInPixels(); }
    qint64 primaryHeight() const override { return m_displays.isEmpty() ? 0 : m_displays.first().heightInPixels(); }

private:
    QList<VZMacGraphicsDisplayConfiguration> m_displays;
};

} // namespace halvane
