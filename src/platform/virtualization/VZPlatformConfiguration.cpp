/*
 * Writes a macOS guest's hardware model into an auxiliary storage file, sealed by SealedFile under
 * a fixed magic and version. It reads the model back with the same magic, version and payload
 * limit, and reports any mismatch as a damaged file. The generic platform's nested-virtualization
 * check simply asks VZHostSupport.
 */
#include "platform/virtualization/VZPlatformConfiguration.h"

#include "platform/virtualization/VZFileAccess.h"
#include "platform/virtualization/VZHostSupport.h"
#include "platform/virtualization/VZSealedFile.h"

namespace halvane {

namespace {

const QByteArray AuxiliaryMagic = QByteArrayLiteral("HVMACAUX");
constexpr quint32 AuxiliaryVersion = 1;
// This is the largest payload accepted on reading, and readFile is given the header size plus this
// as its limit.
constexpr qint64 MaxAuxiliaryPayload = 64 * 1024;

} // namespace

bool VZGenericPlatformConfiguration::isNestedVirtualizationSupported()
{
    return VZHostSupport::isNestedVirtualizationSupported();
}

std::shared_ptr<VZMacAuxiliaryStorage>
VZMacAuxiliaryStorage::create(const QString &path, const VZMacHardwareModel &hardwareModel,
                              InitializationOptions options)
{
    // The storage object is built before the write, so if writeFile throws, the object is dropped
    // and the caller gets nothing.
    auto storage = std::make_shared<VZMacAuxiliaryStorage>(path);
    vzdetail::writeFile(path,
                        vzdetail::SealedFile::encode(AuxiliaryMagic, AuxiliaryVersion,
                                                     hardwareModel.dataRepresentation()),
                        options.testFlag(InitializationOption::allowOverwrite)
                            ? vzdetail::Overwrite::Allow
                            : vzdetail::Overwrite::Refuse);
    return storage;
}

VZMacHardwareModel VZMacAuxiliaryStorage::readHardwareModel() const
{
    const QByteArray data = vzdetail::readFile(m_path, vzdetail::SealedFile::HeaderSize + MaxAuxiliaryPayload);
    const auto decoded = vzdetail::SealedFile::decode(data, AuxiliaryMagic, AuxiliaryVersion,
                                                      MaxAuxiliaryPayload);
    // A problem with the sealed wrapper becomes a damaged-file error that names the path and uses
    // SealedFile's own description. A payload that unseals but is not a hardware model fails at
    // the check below instead.
    if (const auto *problem = std::get_if<vzdetail::SealedFile::Problem>(&decoded))
        throw vzdetail::damagedFile(m_path, vzdetail::SealedFile::describe(*problem));
    const auto model = VZMacHardwareModel::fromDataRepresentation(
        std::get<vzdetail::SealedFile::Contents>(decoded).payload);
    if (!model)
        throw vzdetail::damagedFile(m_path, QStringLiteral("The hardware model it records is invalid."));
    return *model;
}

} // namespace halvane
