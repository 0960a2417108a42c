#pragma once

#include <QString>

#include <optional>

namespace halvane {

// The stage of a running macOS installation, as the creation wizard shows it.
class MacOSInstallPhase
{
public:
    enum class Kind {
        fetchingRestoreImage,
        downloadingRestoreImage, // with the downloaded fraction, unknown while the size is
        preparingBundle,
        installing,              // with the installer's fraction
    };

    static MacOSInstallPhase fetchingRestoreImage() { return MacOSInstallPhase(Kind::fetchingRestoreImage, {}); }
    static MacOSInstallPhase downloadingRestoreImage(std::optional<double> fraction)
    {
        return MacOSInstallPhase(Kind::downloadingRestoreImage, fraction);
    }
    static MacOSInstallPhase preparingBundle() { return MacOSInstallPhase(Kind::preparingBundle, {}); }
    static MacOSInstallPhase installing(double fraction) { return MacOSInstallPhase(Kind::installing, fraction); }

    Kind kind() const { return m_kind; }
    // The payload: the download's fraction (may be unknown) or the installer's; nothing for
    // the other two stages.
    std::optional<double> fraction() const { return m_fraction; }

    QString localizedTitle() const;
    QString localizedDetail() const;

    bool operator==(const MacOSInstallPhase &) const = default;

private:
    MacOSInstallPhase(Kind kind, std::optional<double> fraction) : m_kind(kind), m_fraction(fraction) {}

    Kind m_kind;
    std::optional<double> m_fraction;
};

} // namespace halvane
