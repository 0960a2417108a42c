#pragma once

#include "core/async/Task.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace halvane {

// What this host's QEMU offers a guest: the accelerator and CPU model and the machine types
// the emulator knows, decided once per emulator, and where the guest's sound goes, decided at
// every probe (a sound server comes and goes with the desktop session). The Windows command
// line and the QEMU back end of Linux guests both build on it.
struct QEMUHostProfile
{
    static inline const QString Tcg = QStringLiteral("tcg");
    static inline const QString Kvm = QStringLiteral("kvm");
    static inline const QString PulseAudio = QStringLiteral("pa");
    static inline const QString NoAudio = QStringLiteral("none");

    QString accelerator = Tcg;
    QString cpuModel = QStringLiteral("max"); // "host" under kvm
    QStringList machineTypes;                 // as the emulator lists them, aliases included
    QStringList audioDrivers;                 // as the emulator lists them
    QString audioDriver = NoAudio;            // "pa" when the emulator has it and a sound server answers
    // The sound server the "pa" driver plays to, as QEMU's "server=" takes it
    // ("unix:/run/user/1000/pulse/native"); empty with no audio.
    QString audioServer;
    bool hasUSBHost = false;                  // it can hand host USB devices to a guest ("usb-host")
    // Its emulated ARM processor can sign pointers with QEMU's own algorithm ("pauth-impdef")
    // in place of the architected QARMA5, which costs an emulated arm64 guest about half its
    // processor time; the guest sees the same features either way.
    bool hasCheapPointerAuth = false;

    bool operator==(const QEMUHostProfile &) const = default;

    // The "-audiodev" value of the audio back end named `id`: "pa,id=ID,server=SERVER" (the
    // server named: QEMU 7.2 looks for its own PulseAudio only where a PulseAudio daemon keeps
    // a pid file, which PipeWire's does not), or "none,id=ID".
    QString audiodev(const QString &id) const;

    // The PulseAudio server a guest's sound can reach (PipeWire's pipewire-pulse answers as
    // one): the first entry of PULSE_SERVER that answers, else "$XDG_RUNTIME_DIR/pulse/native"
    // when it answers. A Unix socket answers when it accepts a connection; a TCP server
    // ("tcp:HOST:PORT" or a host name) in PULSE_SERVER is taken as given. Nothing when none
    // answers. Cheap (a local connect); any thread.
    static std::optional<QString> soundServer(const QProcessEnvironment &environment);
    // Where soundServer() looked, for a log line that says why a guest has no sound.
    static QString soundServerSearch(const QProcessEnvironment &environment);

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
    // emulator has the driver and soundServer() finds a server in `environment`. An emulator
    // that cannot be asked gives an empty machine list and no audio. What the emulator says
    // is kept per emulator path, size and change time, so later launches with the same
    // emulator do not ask again; the sound server is looked for at every call.
    static Task<QEMUHostProfile>
    probe(QString emulator, QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());

    // Whether KVM can run this emulator's ARM64 guests here: an arm64 host whose /dev/kvm opens
    // for reading and writing. Elsewhere QEMU emulates the processor (tcg).
    static bool kvmAccelerates();
};

} // namespace halvane
