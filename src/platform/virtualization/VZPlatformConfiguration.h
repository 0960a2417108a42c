#pragma once

#include "platform/virtualization/VZPlatformIdentity.h"

#include <QFlags>
#include <QString>

#include <memory>
#include <optional>

namespace halvane {

// The machine type a guest sees.
class VZPlatformConfiguration
{
public:
    virtual ~VZPlatformConfiguration() = default;

protected:
    VZPlatformConfiguration() = default;
    VZPlatformConfiguration(const VZPlatformConfiguration &) = default;
};

// A generic machine (Linux guests), optionally with a machine identifier and nested
// virtualization.
class VZGenericPlatformConfiguration final : public VZPlatformConfiguration
{
public:
    // Whether guests may run their own virtual machines here (see VZHostSupport).
    static bool isNestedVirtualizationSupported();

    // Unset: the machine gets a new identifier at every start.
    const std::optional<VZGenericMachineIdentifier> &machineIdentifier() const { return m_machineIdentifier; }
    void setMachineIdentifier(const VZGenericMachineIdentifier &identifier) { m_machineIdentifier = identifier; }

    // validate() refuses it on a host without support.
    bool isNestedVirtualizationEnabled() const { return m_nested; }
    void setNestedVirtualizationEnabled(bool enabled) { m_nested = enabled; }

private:
    std::optional<VZGenericMachineIdentifier> m_machineIdentifier;
    bool m_nested = false;
};

// The file that holds a macOS guest's NVRAM, tied to its hardware model.
class VZMacAuxiliaryStorage
{
public:
    enum class InitializationOption { allowOverwrite = 1 };
    Q_DECLARE_FLAGS(InitializationOptions, InitializationOption)

    // Names an existing file; nothing is read until the machine starts.
    explicit VZMacAuxiliaryStorage(QString path) : m_path(std::move(path)) {}

    // Creates the file for `hardwareModel` (installation). NSCocoaErrorDomain 516 when a file
    // exists there and allowOverwrite is not given.
    static std::shared_ptr<VZMacAuxiliaryStorage> create(const QString &path,
                                                         const VZMacHardwareModel &hardwareModel,
                                                         InitializationOptions options = {});

    const QString &path() const { return m_path; }

    // The hardware model the file was created for; throws when the file cannot be read or
    // is not an auxiliary storage file (NSCocoaErrorDomain 260/259).
    VZMacHardwareModel readHardwareModel() const;

private:
    QString m_path;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(VZMacAuxiliaryStorage::InitializationOptions)

// A Mac machine (macOS guests): all three parts are needed for validate().
class VZMacPlatformConfiguration final : public VZPlatformConfiguration
{
public:
    const std::optional<VZMacHardwareModel> &hardwareModel() const { return m_hardwareModel; }
    void setHardwareModel(const VZMacHardwareModel &model) { m_hardwareModel = model; }
    const std::optional<VZMacMachineIdentifier> &machineIdentifier() const { return m_machineIdentifier; }
    void setMachineIdentifier(const VZMacMachineIdentifier &identifier) { m_machineIdentifier = identifier; }
    const std::shared_ptr<VZMacAuxiliaryStorage> &auxiliaryStorage() const { return m_auxiliaryStorage; }
    void setAuxiliaryStorage(std::shared_ptr<VZMacAuxiliaryStorage> storage) { m_auxiliaryStorage = std::move(storage); }

private:
    std::optional<VZMacHardwareModel> m_hardwareModel;
    std::optional<VZMacMachineIdentifier> m_machineIdentifier;
    std::shared_ptr<VZMacAuxiliaryStorage> m_auxiliaryStorage;
};

} // namespace halvane
