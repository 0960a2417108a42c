/*
 * Declares keyboard and pointing-device configurations as empty marker types: each abstract base
 * has only protected constructors, and its final subclasses add nothing, so the concrete type
 * alone records which device a machine gets.
 */
#pragma once

namespace halvane {

class VZKeyboardConfiguration
{
public:
    virtual ~VZKeyboardConfiguration() = default;

protected:
    VZKeyboardConfiguration() = default;
    VZKeyboardConfiguration(const VZKeyboardConfiguration &) = default;
};

// Carries no settings; choosing this type is the whole configuration.
class VZUSBKeyboardConfiguration final : public VZKeyboardConfiguration
{
};

// Needs the Mac platform.
class VZMacKeyboardConfiguration final : public VZKeyboardConfiguration
{
};

class VZPointingDeviceConfiguration
{
public:
    virtual ~VZPointingDeviceConfiguration() = default;

protected:
    VZPointingDeviceConfiguration() = default;
    VZPointingDeviceConfiguration(const VZPointingDeviceConfiguration &) = default;
};

// An absolute pointing device (tablet).
class VZUSBScreenCoordinatePointingDeviceConfiguration final : public VZPointingDeviceConfiguration
{
};

// Needs the Mac platform.
class VZMacTrackpadConfiguration final : public VZPointingDeviceConfiguration
{
};

} // namespace halvane
