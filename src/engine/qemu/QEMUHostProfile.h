#pragma once

#include "core/async/Task.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace halvane {

// What this host's QEMU offers a guest, decided once per emulator: the accelerator and CPU
// model, the machine types the emulator knows and the audio back end that can play. The
// Windows command line and the QEMU back end of Linux guests both build on it.
struct QEMUHostProfile
{
    static inline const QString Tcg = QStringLiteral("tcg");
    static inline const QString Kvm = QStringLiteral("kvm");
    static inline const QString PulseAudio = QStringLiteral("pa");
    static inline const QString NoAudio = QStringLiteral("none");

    QString accelerator = Tcg;
    QString cpuModel = QStringLiteral("max"); // "host" under kvm
    QStringList machineTypes;                 // as the emulator lists them, aliases included
    QString audioDriver = NoAudio;            // "pa" when it can reach a sound server
    bool hasUSBHost = false;                  // it can hand host USB devices to a guest ("usb-host")

    bool operator==(const QEMUHostProfile &) const = default;

    // `requested` when the emulator knows it (or knows nothing yet), else the newest
    // versioned "virt-N.M" it lists, else "virt". A guest set up with another QEMU release
    // keeps the closest machine this one can give it.
    QString machineTypeFor(const QString &requested) const;

    // The machine names in the output of "-machine help": the first word of each line after
    // the heading, with "(alias of …)" and "(default)" notes dropped. Never fails.
    static QStringList parseMachineList(const QByteArray &output);
    // The driver names in the output of "-audiodev help".
    static QStringList parseAudioDriverList(const QByteArray &output);
    // The device names in the output of "-device help": the quoted name of each line
    // 'name "usb-host", bus usb-bus'.
    static QStringList parseDeviceList(const QByteArray &output);

    // Asks `emulator` which machines, audio drivers and devices it has and looks at the host: kvm
    // only on an arm64 host whose /dev/kvm opens for reading and writing; "pa" only when the
    // emulator has the driver and a PulseAudio server is reachable (PULSE_SERVER, or a
    // "pulse/native" socket in $XDG_RUNTIME_DIR). An emulator that cannot be asked gives an
    // empty machine list and no audio. Results are kept per emulator path, size and change
    // time, so later launches with the same emulator do not ask again.
    static Task<QEMUHostProfile>
    probe(QString emulator, QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());

    // Forgets what probe() kept (for tests that swap an emulator in place).
    static void forgetProbes();
};

} // namespace halvane
