#pragma once

#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "engine/VMBundle.h"
#include "models/HalvaneVMConfig.h"
#include "services/provisioning/MacOSInstallPhase.h"
#include "services/provisioning/StreamingFileDownloader.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace halvane {

class MacGuestInstaller;
class MacRestoreImageSource;
struct VZMacOSRestoreImage;

// What a finished installation made.
struct MacOSInstallResult
{
    // The configuration written to the bundle's "config.json".
    HalvaneVMConfig config;
    // "macOS 15.2.0 (24C101)".
    QString osVersionLabel;
    // "ipsw:24C101".
    QString imageSource;
};

// Installs the newest macOS this host can run into a new bundle. The creation service holds
// it through this interface.
class MacOSInstallServiceProtocol
{
public:
    // Called on the GUI thread with each stage; reports may arrive after the next stage began.
    using OnProgress = std::function<void(const MacOSInstallPhase &)>;

    virtual ~MacOSInstallServiceProtocol() = default;

    // Makes the bundle at `bundlePath` (which must not exist yet) with a system disk of
    // `diskSizeBytes`, installs macOS into it and writes its "config.json".
    virtual Task<MacOSInstallResult> installLatestMacOS(QString bundlePath, qint64 cpuCount, qint64 memoryMB,
                                                        quint64 diskSizeBytes, VMDisplayConfig display,
                                                        OnProgress onProgress) = 0;
};

// The installation: find the latest restore image, take its IPSW from the download cache of
// the storage folder (".halvane-downloads/IPSW/macOS-<build>.ipsw", or the older cache
// folder, which is read and cleaned but never written) or download it there, then make the
// bundle and run the installer over it.
//
// The stages are reported in this order: fetchingRestoreImage; downloadingRestoreImage
// (none on a cache hit); preparingBundle; installing(0) and further installing fractions.
//
// The bundle exists only once the IPSW is local. From the moment the bundle holds its
// ".halvane-installing" marker, any failure (or cancellation) removes the whole bundle; the
// marker goes when the installation succeeded. A failed download leaves its ".part" file
// for the next attempt to resume; a downloaded file that is not the image asked for is
// deleted. Lives on the GUI thread; logs under "MacOSInstallService".
class MacOSInstallService final : public MacOSInstallServiceProtocol
{
public:
    static constexpr int downloadResumeAttempts = 10;
    static constexpr Milliseconds downloadRetryBackoff{2000};

    // `images` and `installer` must outlive the service. `legacyDirectory` is the older cache
    // folder; `downloads` configures the transfer (tests give it their clock).
    MacOSInstallService(MacRestoreImageSource &images, MacGuestInstaller &installer, QString legacyDirectory,
                        StreamingFileDownloader::Configuration downloads = {});

    // The application's service over this host's restore images and installer, made on
    // first use.
    static MacOSInstallService &shared();

    // Throws what the catalogue throws; HalvaneError::vmCreationFailed when this host runs no
    // configuration of the image ("This Mac cannot run the latest macOS restore image."), its
    // hardware model is unsupported, the download is refused ("The macOS restore image
    // download failed (HTTP <status>).") or the installer fails ("macOS installation failed:
    // …"); CancelledError when the caller is cancelled; a file error for the cache folder,
    // the bundle, its marker, auxiliary storage or configuration; a NSCocoaErrorDomain 259
    // error naming the file when the downloaded image is of another build.
    Task<MacOSInstallResult> installLatestMacOS(QString bundlePath, qint64 cpuCount, qint64 memoryMB,
                                                quint64 diskSizeBytes, VMDisplayConfig display,
                                                OnProgress onProgress) override;

    // "<storage>/.halvane-downloads/IPSW".
    static QString downloadDirectory(const QString &storagePath);

    // The first existing file named `name` in the storage folder's download cache, then in
    // `legacyDirectory`; nothing when neither has it.
    static std::optional<QString> cachedIPSW(const QString &name, const QString &storagePath,
                                             const QString &legacyDirectory);

    // The paths of the outdated restore images in `directory`: entries named "macOS-…" and
    // ending in ".ipsw" or ".ipsw.part", except `keeping` and `keeping` + ".part", sorted by
    // name. Empty when the folder cannot be listed.
    static QStringList staleIPSWFiles(const QString &directory, const QString &keeping);

private:
    Task<QString> localIPSW(VZMacOSRestoreImage image, QString storagePath, OnProgress onProgress);
    Task<void> runInstaller(VMBundle bundle, HalvaneVMConfig config, QString ipswPath, OnProgress onProgress);
    void removeStaleImages(const QString &directory, const QString &keeping) const;

    MacRestoreImageSource &m_images;
    MacGuestInstaller &m_installer;
    QString m_legacyDirectory;
    StreamingFileDownloader::Configuration m_downloads;
    Logger m_logger{QStringLiteral("MacOSInstallService")};
};

} // namespace halvane
