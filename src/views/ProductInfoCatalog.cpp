#include "views/ProductInfoCatalog.h"

#include "services/app/BuildInfo.h"
#include "viewmodels/OnboardingViewModel.h"

#include <QCoreApplication>
#include <QFile>

// Resources of a static library are registered by hand, outside any namespace.
static void initialiseLicenseTextsResource()
{
    Q_INIT_RESOURCE(licensetexts);
}

namespace halvane {

namespace {

QString catalogText(const char *text)
{
    return QCoreApplication::translate("ProductInfoCatalog", text);
}

QString catalogResourceText(const QString &path)
{
    static const bool registered = [] {
        initialiseLicenseTextsResource();
        return true;
    }();
    Q_UNUSED(registered);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

const QString catalogDownloadSite = QStringLiteral("https://halvane.app/download");
const QString catalogBuildRecipes = QStringLiteral("https://github.com/halvane/halvane-build");

} // namespace

namespace ProductInfoCatalog {

QString gplVersion2Text()
{
    return catalogResourceText(QStringLiteral(":/licenses/GPL-2"));
}

QString lgplVersion21Text()
{
    return catalogResourceText(QStringLiteral(":/licenses/LGPL-2.1"));
}

const QList<RequirementStatusEntry> &defaultSystemRequirements()
{
    static const QList<RequirementStatusEntry> entries = [] {
        const auto entry = [](const QString &title, const QString &detail) {
            return RequirementStatusEntry{QUuid::createUuid(), title, detail, std::nullopt};
        };
        return QList<RequirementStatusEntry>{
            entry(catalogText("Linux Desktop"),
                  catalogText("Halvane runs on a 64-bit Linux desktop such as Debian 12 or later, "
                              "with a session bus and a keyring for its passwords.")),
            entry(catalogText("QEMU"),
                  catalogText("QEMU's qemu-system-aarch64 and qemu-img must be installed; a host "
                              "without KVM for ARM64 guests runs them in slower emulation.")),
            entry(catalogText("At least %1 of Free Space")
                      .arg(OnboardingViewModel::formattedByteCount(OnboardingViewModel::RecommendedDiskSpace)),
                  catalogText("Virtual machine images, logs, and installer downloads can quickly fill up "
                              "disk space.")),
            entry(catalogText("Virtualization Engine"),
                  catalogText("Halvane runs its guests on QEMU, accelerated by KVM where the "
                              "processor allows it, with swtpm and the AAVMF firmware, all "
                              "installed from Debian's packages.")),
        };
    }();
    return entries;
}

const QList<NoticeEntry> &legalNotices()
{
    static const QList<NoticeEntry> entries = [] {
        const auto entry = [](const char *title, const QString &detail) {
            return NoticeEntry{QUuid::createUuid(), catalogText(title), detail};
        };
        return QList<NoticeEntry>{
            entry("Image Licensing",
                  catalogText("You are responsible for ensuring that Windows, Linux, and other guest "
                              "images you use are properly licensed. Halvane does not provide "
                              "capabilities to bypass licensing or restrictions.")),
            entry("Host Restrictions",
                  catalogText("What a VM can do is bounded by this computer's processor, its kernel's "
                              "KVM support and the installed QEMU. Halvane does not commit to "
                              "supporting workflows beyond these constraints.")),
            entry("Built-in Engine",
                  catalogText("Halvane's virtualization engine is QEMU from Debian's packages; keep "
                              "it up to date together with the rest of the system.")),
            entry("Privacy & Telemetry",
                  catalogText("Halvane does not collect analytics or crash reports.") + u' '
                      + catalogText("Diagnostic bundles are exported manually by you and never leave "
                                    "your computer unless you share them.")),
            entry("Local Data & Storage",
                  catalogText("VM disks, logs, and diagnostic exports are stored locally. Please "
                              "arrange your own backups and ensure the selected directory has "
                              "sufficient space and access permissions.")),
        };
    }();
    return entries;
}

const QList<OpenSourceEntry> &openSourceEntries()
{
    static const QList<OpenSourceEntry> entries = [] {
        const QString gpl2 = gplVersion2Text();
        const QString lgpl21 = lgplVersion21Text();
        const QUrl sources = OpenSourceDelivery::sourcesURL();
        const QUrl recipes = OpenSourceDelivery::buildRecipesURL();
        const auto url = [](const char *text) { return QUrl(QString::fromLatin1(text)); };
        QList<OpenSourceEntry> list;
        const auto add = [&list](OpenSourceEntry entry) {
            entry.id = QUuid::createUuid();
            list.append(std::move(entry));
        };

        add({{}, QStringLiteral("Lume"),
             catalogText("Earlier versions of Halvane used Lume, an MIT-licensed VM "
                         "runtime. Halvane now runs VMs with its own engine. Many thanks to Lume's "
                         "authors for their work."),
             url("https://cua.ai/docs/lume"), url("https://github.com/trycua/cua"), {}, {}, {}, {}});
        add({{}, QStringLiteral("QEMU"),
             catalogText("Windows guests run on QEMU, accelerated by KVM where the processor allows "
                         "it. QEMU is licensed under the GNU General Public License v2 and runs as a "
                         "separate process that Halvane controls over QEMU's own QMP, RFB and D-Bus "
                         "display protocols. The complete corresponding source code is published "
                         "for every release, and the build scripts and patches we use live in a "
                         "public repository. The links below point at the sources for this exact "
                         "version.")
                 + u' '
                 + catalogText("You can also request the sources by e-mail at support@halvane.app."),
             url("https://www.qemu.org/"), url("https://gitlab.com/qemu-project/qemu"),
             QStringLiteral("GPLv2"), gpl2, sources, recipes});
        add({{}, QStringLiteral("TianoCore EDK II"),
             catalogText("The UEFI firmware that boots Windows guests, with Secure Boot enabled, is "
                         "Debian's AAVMF build of TianoCore EDK II under the BSD-2-Clause-Patent "
                         "license."),
             url("https://www.tianocore.org/"), url("https://github.com/tianocore/edk2"), {}, {}, {}, {}});
        add({{}, QStringLiteral("swtpm & libtpms"),
             catalogText("Windows 11 requires a TPM 2.0. Halvane provides one with swtpm and libtpms, "
                         "both licensed under the BSD 3-Clause license."),
             url("https://github.com/stefanberger/swtpm"), url("https://github.com/stefanberger/libtpms"),
             {}, {}, {}, {}});
        add({{}, QStringLiteral("virtio-win"),
             catalogText("The display, network, and serial drivers for Windows guests come from the "
                         "virtio-win project, licensed under the BSD 3-Clause license."),
             url("https://github.com/virtio-win/kvm-guest-drivers-windows"), {}, {}, {}, {}, {}});
        add({{}, QStringLiteral("VirtIO GPU 3D driver"),
             catalogText("With graphics acceleration on, Windows guests use the VirtIO GPU 3D driver "
                         "from kvm-guest-drivers-windows (BSD 3-Clause), with a user-mode driver "
                         "built from Mesa (MIT, with Apache 2.0 and BSD parts). Halvane puts the "
                         "signed release on the driver disc unmodified, together with its full "
                         "license texts."),
             url("https://github.com/virtio-win/kvm-guest-drivers-windows/tree/master/viogpu"),
             url("https://gitlab.freedesktop.org/mesa/mesa"), {}, {}, {}, {}});
        add({{}, QStringLiteral("SPICE vd_agent"),
             catalogText("Shared clipboard for Windows guests is provided by the SPICE guest agent, "
                         "licensed under the GNU General Public License v2 or later. It runs inside "
                         "the guest, not on your computer, and Halvane puts it on the driver disc. "
                         "Upstream publishes x86 and x64 builds only, so the ARM64 build shipped "
                         "here is cross-compiled by us; the patches and the build script are "
                         "published with the sources for every release."),
             url("https://www.spice-space.org/"), url("https://gitlab.freedesktop.org/spice/win32/vd_agent"),
             QStringLiteral("GPLv2"), gpl2, sources, recipes});
        add({{}, QStringLiteral("GLib, pixman, libslirp and others"),
             catalogText("QEMU links against GLib, GObject, GIO, json-glib and gettext (GNU LGPL v2.1 "
                         "or later), pixman (MIT), libslirp and PCRE2 (BSD), and OpenSSL (Apache "
                         "2.0). Debian installs them as separate shared libraries, so they can be "
                         "replaced. Sources for the LGPL ones are published with every release; see "
                         "the link below."),
             url("https://gitlab.gnome.org/GNOME/glib"), {}, QStringLiteral("LGPL-2.1"), lgpl21,
             sources, {}});
        add({{}, QStringLiteral("DXMT"),
             catalogText("DXMT translates Direct3D 11 to Metal for Windows guests on other hosts and "
                         "is licensed under the GNU LGPL v2.1. This Linux build does not ship it. "
                         "Its source, our patches and the build script are published with every "
                         "release; see the link below."),
             url("https://github.com/3Shain/dxmt"), url("https://github.com/halvane/dxmt"),
             QStringLiteral("LGPL-2.1"), lgpl21, sources, recipes});
        add({{}, QStringLiteral("ANGLE, virglrenderer, libepoxy and others"),
             catalogText("Graphics acceleration uses virglrenderer and libepoxy (MIT) for the virtual "
                         "GPU. ANGLE (BSD 3-Clause), directx-native (Apache 2.0) and LLVM (Apache 2.0 "
                         "with LLVM exception) serve a Metal path this Linux build does not have."),
             url("https://gitlab.freedesktop.org/virgl/virglrenderer"),
             url("https://github.com/halvane/virglrenderer"), {}, {}, {}, {}});
        add({{}, QStringLiteral("GCC"),
             catalogText("Halvane is built with the GNU Compiler Collection and its C++ standard "
                         "library, libstdc++."),
             url("https://gcc.gnu.org/"), {}, {}, {}, {}, {}});
        add({{}, QStringLiteral("CMake"),
             catalogText("The project is built and tested with CMake and CTest."),
             url("https://cmake.org/"), {}, {}, {}, {}, {}});
        return list;
    }();
    return entries;
}

} // namespace ProductInfoCatalog

namespace OpenSourceDelivery {

QUrl sourcesURL(const std::optional<QString> &version)
{
    const QString component = version && !version->isEmpty() ? *version : QStringLiteral("latest");
    return QUrl(catalogDownloadSite + QStringLiteral("/source/") + component + u'/');
}

QUrl sourcesURL()
{
    return sourcesURL(BuildInfo::stringValue(BuildInfo::infoDictionary(),
                                             QStringLiteral("CFBundleShortVersionString")));
}

QUrl buildRecipesURL()
{
    static const QUrl url(catalogBuildRecipes);
    return url;
}

} // namespace OpenSourceDelivery

} // namespace halvane
