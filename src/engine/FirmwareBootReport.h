#pragma once

#include "models/RecordValueTypes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

namespace halvane {

// A guest's UEFI firmware gave up booting: it found nothing it could start, or refused the
// boot media (Secure Boot: the loader is not signed by a key the firmware trusts).
struct FirmwareBootProblem
{
    enum class Kind {
        mediaRefused,    // a boot option was refused ("Access Denied", "Security Violation")
        nothingBootable, // no boot option started ("No bootable option or device was found")
    };

    Kind kind = Kind::nothingBootable;
    QString evidence; // the console line that shows it, without terminal control sequences

    bool operator==(const FirmwareBootProblem &) const = default;

    // The notice's two texts, in the user's language. The advice depends on the guest: a
    // Linux guest's Secure Boot can be turned off, a Windows guest always boots with it; and
    // only a Windows VM created with an installer has one to boot: none can be added later.
    QString summary() const;
    QString advice(VMOSType os, bool installerAttached) const;
};

// Reads a guest's serial console as it arrives and tells whether the firmware's boot manager
// refused the boot media or ended without starting anything. The firmware (EDK II's BdsDxe, as
// in AAVMF) reports every boot option it tries on the console:
// - a boot option other than the firmware's own shell refused ("failed to load|start …:
//   Access Denied|Security Violation") is a mediaRefused problem at once, kept until another
//   option starts;
// - "BdsDxe: starting Boot…" of a device's loader hands the machine to it: no problem (so
//   far). The firmware's own applications (its shell, its boot menu "UiApp", loaded "from
//   Fv(…)") change nothing; when the shell starts, its prompt ("Shell> ") is a problem as
//   below;
// - "No bootable option or device was found." ends the boot: a problem, mediaRefused when an
//   option was refused since the firmware last started, and nothingBootable otherwise;
// - shim's and GRUB's own Secure Boot refusals ("Verification failed: … Security Violation",
//   "bad shim signature") are a mediaRefused problem at once.
// The firmware's banner ("UEFI firmware (version") starts a new boot and forgets everything.
// Lines end at line feeds; a line longer than lineLimit bytes is cut there. Not thread-safe.
class FirmwareBootMonitor
{
public:
    static constexpr qsizetype lineLimit = 4096;

    // Returns true when problem() changed.
    bool feed(QByteArrayView bytes);
    const std::optional<FirmwareBootProblem> &problem() const { return m_problem; }

    // The problem a whole console text shows (the text as one feed, a last line without line
    // feed included).
    static std::optional<FirmwareBootProblem> detect(QByteArrayView text);

private:
    void takeLine(QByteArrayView line);
    bool notePrompt(QByteArrayView line);

    QByteArray m_partial;
    bool m_cut = false; // the current line went past lineLimit; its rest is dropped
    std::optional<QString> m_refusal;
    std::optional<QString> m_shell; // the report that started the firmware's shell
    std::optional<FirmwareBootProblem> m_problem;
};

// What the firmware of each running guest last reported, for the detail pane and the display
// window. The engines publish; a guest's entry goes when it starts again or stops. One per
// application; main thread only.
class FirmwareBootNotices final : public QObject
{
    Q_OBJECT

public:
    static FirmwareBootNotices &shared();

    std::optional<FirmwareBootProblem> problem(const QUuid &id) const;
    // Emits changed(id) when the entry changes. Nothing clears the entry.
    void publish(const QUuid &id, std::optional<FirmwareBootProblem> problem);

Q_SIGNALS:
    void changed(const QUuid &id);

private:
    QHash<QUuid, FirmwareBootProblem> m_problems;
};

} // namespace halvane
