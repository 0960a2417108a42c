#pragma once

// One creation wizard model for the widget tests of its pages: a temporary storage folder, a
// manual clock on 1 March 2026 at noon, download services that must not be asked, and the
// host answers (Windows availability, open panels) a test sets before make().

#include "core/async/Clock.h"
#include "core/settings/UserDefaults.h"
#include "models/HalvaneError.h"
#include "services/power/HostMemory.h"
#include "services/provisioning/CloudImageService.h"
#include "services/provisioning/LinuxInstallerImageService.h"
#include "services/storage/SettingsService.h"
#include "viewmodels/CreateVMWizardViewModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <memory>

namespace halvane::test {

// Fails at once, or with `waitsOn` set waits on that clock until the download is cancelled.
class WizardViewInstallerService final : public LinuxInstallerImageServiceProtocol
{
public:
    Task<LinuxInstallerDownload> downloadLatestInstaller(LinuxDistribution, std::optional<QString>,
                                                         LinuxInstallerStatusHandler) override
    {
        ++calls;
        if (waitsOn)
            co_await waitsOn->sleep(std::chrono::hours(1));
        throw HalvaneError::vmCreationFailed(QStringLiteral("no download in this test"));
    }

    Clock *waitsOn = nullptr;
    int calls = 0;
};

class WizardViewCloudImageService final : public CloudImageServiceProtocol
{
public:
    Task<QString> download(LinuxCloudImage, QString, std::optional<QUrl>, CloudImageProgress) override
    {
        throw HalvaneError::vmCreationFailed(QStringLiteral("no download in this test"));
        co_return QString();
    }
};

class WizardViewMemoryProbe final : public HostMemoryProbing
{
public:
    std::optional<HostMemorySnapshot> currentSnapshot() const override { return snapshot; }

    std::optional<HostMemorySnapshot> snapshot;
};

// Answers open panels from a queue (nothing: cancelled).
class WizardViewPanels final : public CreateVMWizardPanels
{
public:
    std::optional<QString> choosePath(const Request &) override
    {
        ++requests;
        return answers.isEmpty() ? std::nullopt : answers.takeFirst();
    }

    QList<std::optional<QString>> answers;
    int requests = 0;
};

struct WizardViewFixture
{
    WizardViewFixture() : defaults(dir.filePath(QStringLiteral("defaults.json"))), settings(defaults)
    {
        settings.setStoragePath(dir.filePath(QStringLiteral("VMs")));
        make();
    }

    void make()
    {
        model.reset();
        CreateVMWizardViewModel::Environment environment;
        environment.clock = &clock;
        environment.panels = realPanels ? realPanels : &panels;
        environment.windowsAvailability = [this] { return windowsUnavailable; };
        environment.macOSGuestsSupported = [this] { return macOSGuests; };
        environment.availableCapacity = [](const QString &) { return std::optional<qint64>(qint64(1) << 40); };
        environment.makeBookmark = [](const QString &path) { return std::optional<QByteArray>(path.toUtf8()); };
        model = std::make_unique<CreateVMWizardViewModel>(settings, installers, cloudImages, memory,
                                                          hostSupportsAccountSetup, environment);
    }

    static QString artifact(const QString &name)
    {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts");
        QDir().mkpath(folder);
        return folder + u'/' + name;
    }

    QTemporaryDir dir;
    ManualClock clock{QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC)};
    UserDefaults defaults;
    SettingsService settings;
    WizardViewInstallerService installers;
    WizardViewCloudImageService cloudImages;
    WizardViewMemoryProbe memory;
    WizardViewPanels panels;
    // The host's own open panels instead of the queue, when set before make().
    CreateVMWizardPanels *realPanels = nullptr;
    std::optional<WindowsGuestAvailability::Unavailable> windowsUnavailable;
    // A host that runs macOS guests (the other platform's); Linux hosts turn it off.
    bool macOSGuests = true;
    bool hostSupportsAccountSetup = true;
    std::unique_ptr<CreateVMWizardViewModel> model;
};

} // namespace halvane::test
