#pragma once

namespace halvane {

// The small devices that carry no settings: each is added to the configuration's list of
// its kind.

class VZSocketDeviceConfiguration
{
public:
    virtual ~VZSocketDeviceConfiguration() = default;

protected:
    VZSocketDeviceConfiguration() = default;
    VZSocketDeviceConfiguration(const VZSocketDeviceConfiguration &) = default;
};

// At most one per machine; the machine then has a VZVirtioSocketDevice.
class VZVirtioSocketDeviceConfiguration final : public VZSocketDeviceConfiguration
{
};

class VZEntropyDeviceConfiguration
{
public:
    virtual ~VZEntropyDeviceConfiguration() = default;

protected:
    VZEntropyDeviceConfiguration() = default;
    VZEntropyDeviceConfiguration(const VZEntropyDeviceConfiguration &) = default;
};

class VZVirtioEntropyDeviceConfiguration final : public VZEntropyDeviceConfiguration
{
};

class VZMemoryBalloonDeviceConfiguration
{
public:
    virtual ~VZMemoryBalloonDeviceConfiguration() = default;

protected:
    VZMemoryBalloonDeviceConfiguration() = default;
    VZMemoryBalloonDeviceConfiguration(const VZMemoryBalloonDeviceConfiguration &) = default;
};

// At most one per machine.
class VZVirtioTraditionalMemoryBalloonDeviceConfiguration final : public VZMemoryBalloonDeviceConfiguration
{
};

class VZUSBControllerConfiguration
{
public:
    virtual ~VZUSBControllerConfiguration() = default;

protected:
    VZUSBControllerConfiguration() = default;
    VZUSBControllerConfiguration(const VZUSBControllerConfiguration &) = default;
};

// A USB 3 controller; the machine then has a VZUSBController for passthrough devices.
class VZXHCIControllerConfiguration final : public VZUSBControllerConfiguration
{
};

} // namespace halvane
