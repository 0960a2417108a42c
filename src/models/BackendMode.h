#pragma once

#include <QString>

#include <optional>

namespace halvane {

// How VMs were run by earlier versions; stored on each record.
enum class BackendMode { bundled, native };

inline QString rawValue(BackendMode mode)
{
    return mode == BackendMode::native ? QStringLiteral("native") : QStringLiteral("bundled");
}

inline std::optional<BackendMode> backendModeFromString(const QString &text)
{
    if (text == QLatin1String("bundled"))
        return BackendMode::bundled;
    if (text == QLatin1String("native"))
        return BackendMode::native;
    return std::nullopt;
}

inline constexpr BackendMode allBackendModes[] = {BackendMode::bundled, BackendMode::native};

} // namespace halvane
