// Published checksum lists and release pages as a server might send them: the checksum parser
// and the page scan must accept or ignore any text without crashing, and every digest they keep
// is 64 or 128 lower-case hexadecimal digits.
#include "services/provisioning/LinuxInstallerImageService.h"

#include <cstdint>
#include <cstdlib>

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QHash<QString, QString> checksums = LinuxInstallerImageService::parseChecksums(text);
    for (auto it = checksums.cbegin(); it != checksums.cend(); ++it) {
        const QString &digest = it.value();
        if (digest.size() != 64 && digest.size() != 128)
            std::abort();
        for (QChar c : digest) {
            if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
                std::abort();
        }
    }
    const QUrl page(QStringLiteral("https://example.org/release/"));
    for (const LinuxDistribution distribution : allLinuxDistributions) {
        if (const std::optional<QUrl> iso = LinuxInstallerImageService::resolveInstallerURL(distribution, page, text))
            (void)LinuxInstallerImageService::releaseLabel(distribution, *iso);
    }
    (void)LinuxInstallerImageService::versionKey(text);
    return 0;
}
