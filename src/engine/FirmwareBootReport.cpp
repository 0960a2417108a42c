#include "engine/FirmwareBootReport.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace halvane {

namespace {

QString trFirmwareBoot(const char *text)
{
    return QCoreApplication::translate("FirmwareBootReport", text);
}

// The line as a person reads it: terminal control sequences (the firmware clears the screen
// and moves the cursor before its first report) and carriage returns removed.
QString firmwareReadableLine(QByteArrayView line)
{
    static const QRegularExpression controls(QStringLiteral("\\x1b\\[[0-9;=?]*[A-Za-z]|\\x1b[^\\[]|[\\x00-\\x08\\x0b-\\x1f\\x7f]"));
    QString text = QString::fromUtf8(line.data(), line.size());
    text.remove(controls);
    return text.trimmed();
}

// A boot option that is one of the firmware's own applications (its shell, its boot menu
// "UiApp"), loaded from its firmware volume rather than from a device: starting one boots no
// media.
bool isFirmwareApplication(QByteArrayView line)
{
    return line.contains(" from Fv(");
}

bool endsWithRefusal(QByteArrayView line)
{
    QByteArrayView trimmed = line;
    while (!trimmed.isEmpty() && (trimmed.back() == '\r' || trimmed.back() == ' ' || trimmed.back() == '\t'))
        trimmed.chop(1);
    return trimmed.endsWith(": Access Denied") || trimmed.endsWith(": Security Violation");
}

} // namespace

QString FirmwareBootProblem::summary() const
{
    switch (kind) {
    case Kind::mediaRefused:
        return trFirmwareBoot("The VM's firmware refused to start the boot media: it is not signed for Secure Boot.");
    case Kind::nothingBootable:
        break;
    }
    return trFirmwareBoot("The VM's firmware found nothing to start and waits in its boot menu.");
}

QString FirmwareBootProblem::advice(VMOSType os, bool installerAttached) const
{
    // A Windows VM boots only its installer and its disk: the firmware is told that order,
    // and drops every other device from its boot options. A Linux VM's firmware is told no
    // order, so it also boots a disc added under Mounted Images.
    if (kind == Kind::mediaRefused) {
        if (os != VMOSType::windows)
            return trFirmwareBoot("Shut down the VM, then turn Secure Boot off in its settings (Edit Config, Security) "
                                  "and start it again, or use installation media signed for Secure Boot.");
        if (installerAttached)
            return trFirmwareBoot("Windows VMs always start with Secure Boot. Shut down the VM and use installation "
                                  "media signed for it, such as the ARM64 Windows 11 disc image from Microsoft.");
        return trFirmwareBoot("Windows VMs always start with Secure Boot, and what this VM's disk holds is not signed "
                              "for it. This VM has no installer, and none can be added to it: to install Windows, "
                              "create a new VM with New Virtual Machine\u2026 in the File menu and choose media signed "
                              "for Secure Boot, such as the ARM64 Windows 11 disc image from Microsoft.");
    }
    if (installerAttached) {
        if (os == VMOSType::windows)
            return trFirmwareBoot("The installation disc attached to this VM did not start. Shut down the VM and "
                                  "check that the disc image is Windows for ARM64, or check that Windows is "
                                  "installed on the VM's disk.");
        return trFirmwareBoot("The installation disc attached to this VM did not start. Shut down the VM and check "
                              "that the disc image is made for ARM64 (aarch64), or check that a system is installed "
                              "on the VM's disk.");
    }
    if (os == VMOSType::windows)
        return trFirmwareBoot("Nothing on this VM's disk could be started, so Windows is likely not installed on it. "
                              "This VM has no installer, and none can be added to it (disk images added in Edit "
                              "Config are not started from). To install Windows, create a new VM with New Virtual "
                              "Machine\u2026 in the File menu and choose the installation disc there.");
    return trFirmwareBoot("Shut down the VM and add an installation disc under Mounted Images in Edit Config "
                          "(Advanced), or check that a system is installed on the VM's disk.");
}

bool FirmwareBootMonitor::feed(QByteArrayView bytes)
{
    const std::optional<FirmwareBootProblem> before = m_problem;
    while (!bytes.isEmpty()) {
        const qsizetype end = bytes.indexOf('\n');
        const QByteArrayView piece = end < 0 ? bytes : bytes.first(end);
        if (!m_cut) {
            const qsizetype room = lineLimit - m_partial.size();
            m_partial.append(piece.first(std::min(room, piece.size())));
            m_cut = piece.size() > room;
        }
        if (end < 0) {
            // A prompt waits for input without ending its line.
            notePrompt(m_partial);
            break;
        }
        takeLine(m_partial);
        m_partial.clear();
        m_cut = false;
        bytes = bytes.sliced(end + 1);
    }
    return m_problem != before;
}

std::optional<FirmwareBootProblem> FirmwareBootMonitor::detect(QByteArrayView text)
{
    FirmwareBootMonitor monitor;
    monitor.feed(text);
    monitor.feed("\n");
    return monitor.problem();
}

bool FirmwareBootMonitor::notePrompt(QByteArrayView line)
{
    // The shell is the firmware's last boot option: its prompt means nothing else started.
    if (!m_shell || !line.contains("Shell> "))
        return false;
    m_problem = FirmwareBootProblem{m_refusal ? FirmwareBootProblem::Kind::mediaRefused
                                              : FirmwareBootProblem::Kind::nothingBootable,
                                    m_refusal.value_or(*m_shell)};
    return true;
}

void FirmwareBootMonitor::takeLine(QByteArrayView line)
{
    if (line.contains("UEFI firmware (version")) {
        m_refusal.reset();
        m_shell.reset();
        m_problem.reset();
        return;
    }
    if (line.contains("BdsDxe: failed to ")) {
        // The firmware's own shell is refused under Secure Boot; that alone refuses no media.
        if (isFirmwareApplication(line)) {
            m_shell.reset();
        } else if (endsWithRefusal(line)) {
            // Said at once: the options the firmware tries next (network boot among them) can
            // take minutes before it gives up.
            m_refusal = firmwareReadableLine(line);
            m_problem = FirmwareBootProblem{FirmwareBootProblem::Kind::mediaRefused, *m_refusal};
        }
        return;
    }
    if (line.contains("BdsDxe: starting Boot")) {
        // The firmware's own shell or boot menu boots no media: what was refused stays
        // refused, and nothing found stays nothing.
        if (!isFirmwareApplication(line))
            m_problem.reset();
        m_shell = line.contains("\"EFI Internal Shell\"") ? std::optional(firmwareReadableLine(line)) : std::nullopt;
        return;
    }
    if (notePrompt(line))
        return;
    if (line.contains("No bootable option or device was found")) {
        if (m_refusal)
            m_problem = FirmwareBootProblem{FirmwareBootProblem::Kind::mediaRefused, *m_refusal};
        else
            m_problem = FirmwareBootProblem{FirmwareBootProblem::Kind::nothingBootable, firmwareReadableLine(line)};
        return;
    }
    // shim refuses an unsigned second stage; GRUB (through shim) an unsigned kernel.
    if ((line.contains("Verification failed: ") && line.contains("Security Violation"))
        || line.contains("bad shim signature")) {
        m_problem = FirmwareBootProblem{FirmwareBootProblem::Kind::mediaRefused, firmwareReadableLine(line)};
        m_refusal = m_problem->evidence;
    }
}

FirmwareBootNotices &FirmwareBootNotices::shared()
{
    static FirmwareBootNotices *instance = new FirmwareBootNotices;
    return *instance;
}

std::optional<FirmwareBootProblem> FirmwareBootNotices::problem(const QUuid &id) const
{
    const auto found = m_problems.constFind(id);
    if (found == m_problems.constEnd())
        return std::nullopt;
    return *found;
}

void FirmwareBootNotices::publish(const QUuid &id, std::optional<FirmwareBootProblem> problem)
{
    if (this->problem(id) == problem)
        return;
    if (problem)
        m_problems.insert(id, std::move(*problem));
    else
        m_problems.remove(id);
    Q_EMIT changed(id);
}

} // namespace halvane
