#pragma once

#include "core/async/Task.h"
#include "core/logging/Logger.h"
#include "services/provisioning/LinuxCloudImage.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace halvane {

// Receives completion fractions from 0 to 1 (nothing where the size is unknown).
using CloudImageProgress = std::function<void(std::optional<double>)>;

class CloudImageServiceProtocol
{
public:
    virtual ~CloudImageServiceProtocol() = default;

    // The verified image file of `image` in the download cache of `storagePath`.
    virtual Task<QString> download(LinuxCloudImage image, QString storagePath, std::optional<QUrl> mirrorRoot,
                                   CloudImageProgress progress) = 0;
};

// Gets one catalogue image into "<storage>/.halvane-downloads/CloudImages/<distribution>/" and
// proves it against the checksum list on the distribution's own server (also when the image
// comes from a mirror). A cached copy that still matches is reused; a copy that does not is
// downloaded again, resuming a ".part" file left by an earlier attempt. Two calls for the same
// destination run one after the other.
class CloudImageService final : public CloudImageServiceProtocol
{
public:
    using TextLoader = std::function<Task<QString>(QUrl url)>;
    using FileDownloader = std::function<Task<void>(QUrl source, QString destination, CloudImageProgress progress)>;

    // Absent loaders mean a plain GET (HTTPTextLoader::load) and StreamingFileDownloader with
    // 20 resumed retries two seconds apart.
    explicit CloudImageService(TextLoader textLoader = {}, FileDownloader fileDownloader = {});

    // Throws HalvaneError::vmCreationFailed when the checksum list cannot be fetched, does not
    // list the file, the transfer fails or the downloaded file does not match; FileError when
    // the cache folder cannot be made or the downloaded file cannot be hashed.
    Task<QString> download(LinuxCloudImage image, QString storagePath, std::optional<QUrl> mirrorRoot,
                           CloudImageProgress progress) override;

    // "<storage>/.halvane-downloads/CloudImages/<distribution raw value>".
    static QString cacheFolder(const QString &storagePath, LinuxDistribution distribution);

private:
    TextLoader m_textLoader;
    FileDownloader m_fileDownloader;
};

} // namespace halvane
