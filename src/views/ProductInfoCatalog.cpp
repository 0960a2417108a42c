/*
 * Provides the fixed content of the product notices: system requirements, legal notices and the
 * open-source acknowledgements with their licence texts. It also builds the addresses where
 * sources and build recipes are offered. Each list is built once inside a function-local static,
 * so its texts are translated and its identifiers made at first use. The licence texts are read
 * from a compiled-in resource, which is registered before the first read.
 */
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

// Translates under the "ProductInfoCatalog" context; the source text is the English wording passed
// in.
QString catalogText(const char *text)
{
    return QCoreApplication::translate("ProductInfoCatalog", text);
}

QString catalogResourceText(const QString &path)
{
    // A function-local static runs the registration exactly once, before the first resource is
    // opened, even when the first calls come from different threads.
    static const bool registered = [] {
        initialiseLicenseTextsResource();
        return true;
    }();
    Q_UNUSED(registered);
    QFile file(path);
    // A missing or unreadable resource yields an empty string rather than an error.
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

QString gplVersion3Text()
{
    return catalogResourceText(QStringLiteral(":/licenses/GPL-3"));
}

QString lgplVersion21Text()
{
    return catalogResourceText(QStringLiteral(":/licenses/LGPL-2.1"));
}

QString lgplVersion3Text()
{
    return catalogResourceText(QStringLiteral(":/licenses/LGPL-3"));
}

// Every entry starts with no status; the sheet shows such an entry as "Required". Its identifier
// is made once and stays the same for the rest of the run.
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
        // The title is translated here; details arrive already translated because some are joined
        // from two sentences.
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
    // What this build links and runs, as Debian installs it. The copyleft parts are Debian's
    // shared libraries and programs, not copies of Halvane's own: their sources and the
    // packaging that builds them are Debian's.
    static const QList<OpenSourceEntry> entries = [] {
        // Each licence text is read once here and copied into the entries that show it.
        const QString gpl2 = gplVersion2Text();
        const QString gpl3 = gplVersion3Text();
        const QString lgpl21 = lgplVersion21Text();
        // The Lesser GPL v3 is a set of permissions added to the GPL v3; it is read with it.
        const QString lgpl3 = lgplVersion3Text() + QStringLiteral("\n\n") + gpl3;
        const auto url = [](const char *text) { return QUrl(QString::fromLatin1(text)); };
        // Builds the address of a package's source listing on Debian's source browser, ending in a
        // slash.
        const auto debianSources = [](const char *package) {
            return QUrl(QStringLiteral("https://sources.debian.org/src/") + QString::fromLatin1(package) + u'/');
        };
        QList<OpenSourceEntry> list;
        // Gives every entry a fresh identifier, replacing the empty one written in each literal
        // below.
        const auto add = [&list](OpenSourceEntry entry) {
            entry.id = QUuid::createUuid();
            list.append(std::move(entry));
        };

        // Fields in order: identifier, name, detail, homepage, repository, licence name, licence
        // text, source-offer address and build-recipes address; an empty brace leaves an optional
        // field unset. The list's order is the order shown on the sheet.
        add({{}, QStringLiteral("QEMU"),
             catalogText("Every virtual machine runs in QEMU, accelerated by KVM where the processor "
                         "allows it: qemu-system-aarch64 runs the guests, qemu-img makes and converts "
                         "their disks, and virtiofsd, which Debian ships with QEMU, serves their shared "
                         "folders. QEMU is licensed under the GNU General Public License v2 and runs as "
                         "separate processes that Halvane controls over QEMU's own QMP, RFB and D-Bus "
                         "display protocols. Halvane uses the QEMU that Debian installs; the links "
                         "below lead to its source and to the packaging and patches it is built with.")
                 + u' '
                 + catalogText("You can also request the sources by e-mail at support@halvane.app."),
             url("https://www.qemu.org/"), url("https://gitlab.com/qemu-project/qemu"), QStringLiteral("GPLv2"),
             gpl2, debianSources("qemu"), url("https://salsa.debian.org/qemu-team/qemu")});
        // Carries a licence text, so the sheet offers a licence button for it as well as a source
        // link.
        add({{}, QStringLiteral("GLib, pixman, libslirp and others"),
             catalogText("QEMU links against GLib, GObject, GIO, GnuTLS, libseccomp and FUSE (GNU LGPL "
                         "v2.1 or later), pixman (MIT), libslirp and zstd (BSD), capstone (BSD "
                         "3-Clause) and further libraries of the system. They are separate shared "
                         "libraries, so they can be replaced; Debian publishes their sources."),
             url("https://gitlab.gnome.org/GNOME/glib"), {}, QStringLiteral("LGPL-2.1"), lgpl21,
             debianSources("glib2.0"), {}});
        // No licence name or text, so the sheet shows only the homepage and repository links for
        // this entry.
        add({{}, QStringLiteral("TianoCore EDK II"),
             catalogText("The UEFI firmware that boots every guest, with Secure Boot for Windows, is "
                         "Debian's AAVMF build of TianoCore EDK II under the BSD-2-Clause-Patent "
                         "license."),
             url("https://www.tianocore.org/"), url("https://github.com/tianocore/edk2"), {}, {}, {}, {}});
        add({{}, QStringLiteral("swtpm & libtpms"),
             catalogText("Windows 11 requires a TPM 2.0. Halvane provides one with swtpm and libtpms, "
                         "both licensed under the BSD 3-Clause license."),
             url("https://github.com/stefanberger/swtpm"), url("https://github.com/stefanberger/libtpms"),
             {}, {}, {}, {}});
        // Shows the combined LGPL v3 text, which has the GPL v3 appended after it.
        add({{}, QStringLiteral("Qt"),
             catalogText("Halvane's windows, menus, networking, settings store and D-Bus calls are "
                         "built on Qt 6 (Core, GUI, Widgets, Network, SQL, D-Bus, Concurrent and SVG), "
                         "licensed under the GNU Lesser General Public License v3. Halvane uses the Qt "
                         "libraries Debian installs as shared libraries, so they can be replaced."),
             url("https://www.qt.io/"), url("https://code.qt.io/cgit/qt/qtbase.git/"), QStringLiteral("LGPLv3"),
             lgpl3, debianSources("qt6-base"), {}});
        add({{}, QStringLiteral("QtKeychain"),
             catalogText("Passwords and the automation token are kept in the desktop's keyring with "
                         "QtKeychain (BSD 3-Clause license), which reaches the Secret Service through "
                         "libsecret (GNU LGPL v2.1 or later)."),
             url("https://github.com/frankosterfeld/qtkeychain"), {}, {}, {}, {}, {}});
        add({{}, QStringLiteral("SQLite"),
             catalogText("The library of virtual machines is kept in an SQLite database through Qt's "
                         "SQLite driver. SQLite is in the public domain."),
             url("https://sqlite.org/"), url("https://sqlite.org/src/"), {}, {}, {}, {}});
        add({{}, QStringLiteral("zlib"),
             catalogText("zlib (zlib license) inflates the compressed screen updates of the VMs' "
                         "displays and compressed disk-image clusters, and compresses backups."),
             url("https://zlib.net/"), url("https://github.com/madler/zlib"), {}, {}, {}, {}});
        add({{}, QStringLiteral("libxcrypt"),
             catalogText("The password hash of the user account a new Linux guest is set up with is "
                         "made by libxcrypt's libcrypt (GNU LGPL v2.1 or later)."),
             url("https://github.com/besser82/libxcrypt"), {}, QStringLiteral("LGPL-2.1"), lgpl21,
             debianSources("libxcrypt"), {}});
        add({{}, QStringLiteral("OpenSSH"),
             catalogText("Commands and file copies reach Linux guests through OpenSSH's ssh and scp, "
                         "and their keys are made with ssh-keygen, under OpenSSH's BSD-style "
                         "licenses."),
             url("https://www.openssh.com/"), url("https://github.com/openssh/openssh-portable"), {}, {}, {}, {}});
        add({{}, QStringLiteral("xorriso"),
             catalogText("The discs that set up a new Linux guest and bring it Halvane's guest agent "
                         "are written by GNU xorriso, licensed under the GNU General Public License v3 "
                         "or later and run as a separate program."),
             url("https://www.gnu.org/software/xorriso/"), {}, QStringLiteral("GPLv3"), gpl3,
             debianSources("libisoburn"), {}});
        add({{}, QStringLiteral("Info-ZIP UnZip"),
             catalogText("Info-ZIP's unzip and zipinfo, under the Info-ZIP license, look into backup "
                         "packages before they are restored."),
             url("https://infozip.sourceforge.net/"), {}, {}, {}, {}, {}});
        add({{}, QStringLiteral("GCC"),
             catalogText("Halvane is built with the GNU Compiler Collection and uses its C++ standard "
                         "library, libstdc++, under the GPL v3 with the GCC Runtime Library Exception."),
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

// An unset or empty version falls back to "latest". For example, "1.2.0" gives the download site
// followed by "/source/1.2.0/".
QUrl sourcesURL(const std::optional<QString> &version)
{
    const QString component = version && !version->isEmpty() ? *version : QStringLiteral("latest");
    return QUrl(catalogDownloadSite + QStringLiteral("/source/") + component + u'/');
}

// Takes the version from the build's info dictionary under its short-version key.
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
