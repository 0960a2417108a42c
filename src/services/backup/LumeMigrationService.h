#pragma once

#include "core/errors/Error.h"
#include "core/json/JsonValue.h"
#include "models/HalvaneVMConfig.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace halvane {

// The "config.json" of a bundle made by the earlier, Lume-based versions. A key of the wrong
// JSON type makes the whole document unreadable as one; absent and null are the same.
struct LumeVMConfigFile
{
    QString os;
    std::optional<qint64> cpuCount;
    std::optional<quint64> memorySize;
    std::optional<quint64> diskSize;
    std::optional<QString> macAddress;
    std::optional<QString> display;
    std::optional<QString> hardwareModel;     // Base64
    std::optional<QString> machineIdentifier; // Base64

    bool operator==(const LumeVMConfigFile &) const = default;

    JsonValue toJson() const;
    // Throws JsonParseError or JsonDecodingError.
    static LumeVMConfigFile decode(const QByteArray &data);
};

// Why a Lume configuration cannot become a native one.
class LumeTranslationError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.lume-translation");

    enum class Kind { unsupportedOS, missingMacIdentity, invalidMacIdentity };

    explicit LumeTranslationError(Kind kind, QString os = {}) : m_kind(kind), m_os(std::move(os)) {}

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    Kind kind() const { return m_kind; }
    // The "os" text exactly as the file wrote it (unsupportedOS only).
    const QString &os() const { return m_os; }

    void raise() const override { throw *this; }
    LumeTranslationError *clone() const override { return new LumeTranslationError(*this); }

private:
    Kind m_kind;
    QString m_os;
};

// Reads and translates the configurations of Lume-era bundles. Stateless; blocks briefly on
// the bundle's files and may run on any thread.
namespace LumeMigrationService {

// Nothing when "config.json" cannot be read, decodes as a native configuration, or is not a
// Lume configuration either.
std::optional<LumeVMConfigFile> lumeConfig(const QString &bundlePath);

// The native configuration for `file`; a missing disk size is the logical size of the
// bundle's system disk (0 when that cannot be measured). Throws LumeTranslationError only.
HalvaneVMConfig makeEngineConfig(const LumeVMConfigFile &file, const QString &bundlePath);

// "WIDTHxHEIGHT" at 80 pixels per inch; 1024 by 768 for anything unusable.
VMDisplayConfig parseDisplay(const std::optional<QString> &text);

// Nothing (and no change) for a bundle without a Lume configuration. Otherwise the bundle's
// "config.json" becomes the translated configuration and the old document stays beside it
// as "config.lume.json". The new document is written beside the old one first and renamed
// over it last, so at every moment the bundle holds one complete "config.json"; an existing
// "config.lume.json" is never replaced. Throws LumeTranslationError or FileError.
std::optional<HalvaneVMConfig> translateBundleInPlaceIfNeeded(const QString &bundlePath);

} // namespace LumeMigrationService

} // namespace halvane
