/*
 * Creates a VM bundle from a cloud image. It refuses a path where any entry already exists, makes
 * the bundle folder owner-only, and then converts the QCOW2 image into the bundle's raw disk on a
 * background thread. The disk gets the larger of the requested size and the image's virtual size.
 * Any failure removes the bundle. A cancellation that arrives while the conversion still runs
 * hands the removal to a watcher, which waits until the conversion has ended.
 */
#include "services/provisioning/VMCreationService.h"

#include "core/async/Future.h"
#include "core/files/FileIO.h"
#include "models/HalvaneError.h"
#include "services/provisioning/QCOW2Image.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace halvane {

namespace {

bool cloudBundleEntryExists(const QString &path)
{
    struct stat info {};
    // lstat does not follow links, so even a dangling symlink at the path counts as taken.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

void makeBundleFolder(const QString &path)
{
    const QString parent = QFileInfo(path).path();
    // mkpath makes the missing parents with default permissions. Only the last component gets the
    // mode 0700 below, and mkdir fails if that folder appeared after the existence check.
    if (!QDir().mkpath(parent))
        throw FileError(FileError::Kind::WriteFailed, parent);
    // Owner only, like every bundle: it will hold the VM's credentials.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0) {
        // errno is saved at once, before building the message, because the calls that follow may
        // overwrite it.
        const int error = errno;
        throw FileError(FileError::Kind::WriteFailed, path, QString::fromLocal8Bit(std::strerror(error)));
    }
}

// Runs on the thread pool: reads the image's header for its virtual size, then converts.
void fillSystemDisk(const QString &cloudImagePath, const QString &diskPath, quint64 diskSizeBytes)
{
    QFile image(cloudImagePath);
    if (!image.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw FileError(image.exists() ? FileError::Kind::ReadFailed : FileError::Kind::NotFound,
                        cloudImagePath, image.errorString());
    const QCOW2Image::Header header = QCOW2Image::readHeader(image);
    image.close();
    // The larger size wins. A 20 GiB request over an image of 2 GiB virtual size gives 20 GiB; a 1
    // GiB request over a 10 GiB image gives 10 GiB, so the image's content always fits.
    QCOW2Image::convert(cloudImagePath, diskPath, std::max(diskSizeBytes, header.size));
}

// Removes the bundle once a conversion that nobody waits for any more has ended.
void removeWhenFinished(QFuture<void> conversion, const QString &bundlePath)
{
    // The watcher is parented to the application, so it outlives this coroutine frame that has
    // already thrown.
    auto *watcher = new QFutureWatcher<void>(QCoreApplication::instance());
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, bundlePath] {
        QDir(bundlePath).removeRecursively();
        watcher->deleteLater();
    });
    // The future is set after connecting, so a conversion that ends at once still triggers the
    // removal.
    watcher->setFuture(conversion);
}

} // namespace

Task<VMBundle> VMCreationService::createBundle(QString cloudImagePath, QString bundlePath, quint64 diskSizeBytes)
{
    const VMBundle bundle(bundlePath);
    if (cloudBundleEntryExists(bundle.directoryPath()))
        throw HalvaneError::vmCreationFailed(tr("A folder already exists at %1.").arg(bundle.directoryPath()));
    makeBundleFolder(bundle.directoryPath());

    const QString diskPath = bundle.filePath(VMBundle::rawDiskFileName);
    QFuture<void> conversion = runInBackground([cloudImagePath, diskPath, diskSizeBytes] {
        fillSystemDisk(cloudImagePath, diskPath, diskSizeBytes);
    });
    std::exception_ptr failure;
    try {
        co_await conversion;
    } catch (const CancelledError &) {
        // The background thread may still be writing the disk, so deleting now would race it. The
        // removal waits for the conversion to finish and the cancellation propagates immediately.
        if (!conversion.isFinished()) {
            removeWhenFinished(conversion, bundle.directoryPath());
            throw;
        }
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The bundle is removed before rethrowing. Cancellations pass unchanged; other errors are
        // wrapped with their description.
        QDir(bundle.directoryPath()).removeRecursively();
        if (isCancellation(failure))
            std::rethrow_exception(failure);
        throw HalvaneError::vmCreationFailed(tr("Could not prepare the system disk from the Linux image: %1")
                                                 .arg(ErrorInfo::from(failure).description));
    }
    co_return bundle;
}

} // namespace halvane
