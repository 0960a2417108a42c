#pragma once

#include "platform/virtualization/VZEFIVariableStore.h"

#include <QString>

#include <memory>

namespace halvane {

// How a virtual machine boots. Exactly one per configuration; the platform must fit it
// (macOS boot loader with the Mac platform, the others with the generic platform).
class VZBootLoader
{
public:
    virtual ~VZBootLoader() = default;

protected:
    VZBootLoader() = default;
    VZBootLoader(const VZBootLoader &) = default;
};

// Boots a macOS guest from its system disk.
class VZMacOSBootLoader final : public VZBootLoader
{
};

// Boots a Linux kernel file directly.
class VZLinuxBootLoader final : public VZBootLoader
{
public:
    explicit VZLinuxBootLoader(QString kernelPath) : m_kernelPath(std::move(kernelPath)) {}

    const QString &kernelPath() const { return m_kernelPath; }
    void setKernelPath(const QString &path) { m_kernelPath = path; }
    const QString &initialRamdiskPath() const { return m_initialRamdiskPath; }
    void setInitialRamdiskPath(const QString &path) { m_initialRamdiskPath = path; }
    const QString &commandLine() const { return m_commandLine; }
    void setCommandLine(const QString &commandLine) { m_commandLine = commandLine; }

private:
    QString m_kernelPath;
    QString m_initialRamdiskPath;
    QString m_commandLine;
};

// Boots through UEFI firmware whose variables live in a store file; needed for a start.
class VZEFIBootLoader final : public VZBootLoader
{
public:
    const std::shared_ptr<VZEFIVariableStore> &variableStore() const { return m_variableStore; }
    void setVariableStore(std::shared_ptr<VZEFIVariableStore> store) { m_variableStore = std::move(store); }

private:
    std::shared_ptr<VZEFIVariableStore> m_variableStore;
};

} // namespace halvane
