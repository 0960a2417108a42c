/*
 * Checks the QEMU argument list built for a Windows guest on a Linux host in two ways: as text,
 * and by starting the real emulator paused and reading back its drives over QMP. Each entry of the
 * cases table has a setup function that edits a Row (config, attachments, runtime paths, bundle
 * flags). The builder then runs on that Row, and the expected options, written with placeholders,
 * are expanded for that row before they are compared. initTestCase must run first: it locates QEMU
 * and its firmware, probes the host profile, and creates the template disk, the variables store,
 * the image fixtures and the four loopback ports that all rows share. The other slots cover USB
 * serial numbers, refused configurations, machine type fallback, host profile parsing and caching,
 * sound server discovery, and one complete argument list in exact order.
 */
#include "core/files/FileIO.h"
#include "engine/qemu/QEMUCommandBuilder.h"
#include "engine/qemu/QEMUHostProfile.h"
#include "engine/qemu/QEMURuntimeResources.h"
#include "models/HalvaneError.h"
#include "support/MiniQmp.h"
#include "support/PulseAudioServer.h"
#include "support/QemuPeers.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLocalServer>
#include <QTcpServer>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

using namespace halvane;

namespace {

// The firmware code image used by every row's read-only pflash drive. initTestCase also copies it
// into the "firm,ware" fixture for the comma case.
const QString firmware = QStringLiteral("/usr/share/AAVMF/AAVMF_CODE.ms.fd");
// Converted to qcow2 in initTestCase, because the builder opens the variables store as a qcow2
// pflash drive.
const QString variablesTemplate = QStringLiteral("/usr/share/AAVMF/AAVMF_VARS.ms.fd");

// What one row changes of the common configuration; paths are filled before setup runs.
struct Row
{
    // builtAndStarted sets this to baseConfig() before setup runs, so setup only changes what its
    // case is about.
    HalvaneVMConfig config;
    VMAttachments attachments;
    // Executable, firmware, data directory, QMP socket and host profile are already filled in when
    // setup runs. Setup adds sockets, forwards and directories.
    QEMURuntimePaths paths;
    // The last part of the bundle path, so the "-name guest=" value comes from it. Only blanks
    // turn it into the "Halvane" fallback.
    QString bundleName = QStringLiteral("Win 11");
    QString run;     // the row's run directory
    QString fixture; // shared files: images, folders, a firmware copy
    // The four loopback ports found free in initTestCase. The isolated-network case uses them as
    // forward ports that QEMU must be able to listen on.
    QList<int> ports;
    bool snapshot = false;       // a snapshot folder in the bundle
    bool hiddenSnapshot = false; // only a hidden file in the bundle's "Snapshots"
    bool tpm = false;            // a real swtpm listens on "t.sock"
    bool linkSystemDisk = false; // `systemDiskPath` links to the bundle's disk
};

struct Case
{
    // Also the QTest row name in builtAndStarted_data.
    const char *name;
    // A plain function pointer, so the cases table can only use lambdas without captures. It runs
    // after the Row defaults are filled in and before the bundle is made, so it can still change
    // bundleName and the bundle flags.
    void (*setup)(Row &);
    // Adjacent option and value; "{run}", "{bundle}", "{fx}" and "{p0}"… are replaced.
    std::vector<std::pair<const char *, const char *>> present;
    // No argument contains any of these.
    std::vector<const char *> absent;
    // query-block of the started QEMU, one summary per drive we attach (see blockSummary).
    std::vector<const char *> blocks;
};

// Path of a shared fixture under the test's temporary directory, created by initTestCase.
QString file(Row &row, const char *name)
{
    return QDir(row.fixture).filePath(QString::fromLatin1(name));
}

// Path inside this row's own run directory, so sockets and logs of different rows never share a
// name.
QString runFile(Row &row, const char *name)
{
    return QDir(row.run).filePath(QString::fromLatin1(name));
}

const Case cases[] = {
    {"basic run",
     [](Row &) {},
     {{"-name", "guest=Win 11"},
      {"-machine", "virt-7.2,accel=tcg,highmem=on"},
      {"-L", "/usr/share/qemu"},
      {"-cpu", "max"},
      {"-smp", "2"},
      {"-m", "4096M"},
      {"-drive", "if=pflash,format=raw,readonly=on,file.driver=file,file.filename=/usr/share/AAVMF/AAVMF_CODE.ms.fd"},
      {"-drive", "if=pflash,format=qcow2,file.driver=file,file.filename={bundle}/nvram.qcow2"},
      {"-drive", "if=none,id=sysdisk,node-name=sysroot,format=qcow2,cache=writeback,discard=unmap,"
                 "file.driver=file,file.filename={bundle}/disk.qcow2"},
      {"-device", "virtio-gpu-pci,edid=on,xres=1920,yres=1080"},
      {"-audiodev", "none,id=halvanesnd"},
      {"-device", "hda-output,audiodev=halvanesnd"},
      {"-nic", "user,model=virtio-net-pci,mac=52:54:00:12:34:56"},
      {"-qmp", "unix:{run}/q.sock,server=on,wait=off"},
      {"-display", "none"}},
     {"-accel", "tpm", "ramfb", "-trace", "-msg", "bootscript", "installer", "-vnc", "ppi=", "virtio-mmio",
      "hvf", "coreaudio", "gl=es"},
     {"sysdisk qcow2 node=sysroot"}},
    {"virtual TPM",
     [](Row &row) {
         // swtpmSocket alone adds the chrtpm/tpm0 chardev, the emulator tpmdev and the TIS device.
         // builtAndStarted also starts a real swtpm on this socket because tpm is set.
         row.tpm = true;
         row.paths.swtpmSocket = runFile(row, "t.sock");
     },
     {{"-chardev", "socket,id=chrtpm,path={run}/t.sock"},
      {"-tpmdev", "emulator,id=tpm0,chardev=chrtpm"},
      {"-device", "tpm-tis-device,tpmdev=tpm0"}},
     {"ppi="},
     {"sysdisk qcow2 node=sysroot"}},
    {"accelerated run with an installer and no boot script",
     [](Row &row) {
         // A display monitor socket turns the display into "dbus,p2p=on,gl=off" and moves the
         // accelerator out of -machine into "-accel tcg". It also adds a second QMP monitor on
         // this socket.
         row.paths.displayMonitorSocket = runFile(row, "d.sock");
         // An installer adds a removable cdrom drive with bootindex=0 and, as this case shows, a
         // ramfb display device in place of virtio-gpu.
         row.attachments.installerImagePath = file(row, "installer.iso");
     },
     {{"-machine", "virt-7.2,highmem=on"},
      {"-accel", "tcg"},
      {"-device", "ramfb"},
      {"-drive", "if=none,id=installer,media=cdrom,readonly=on,format=raw,"
                 "file.driver=file,file.filename={fx}/installer.iso"},
      {"-device", "usb-storage,drive=installer,bootindex=0,serial=HALVANEINSTALL01"},
      {"-qmp", "unix:{run}/d.sock,server=on,wait=off"},
      {"-display", "dbus,p2p=on,gl=off"}},
     {"bootscript", "virtio-gpu", "accel=", "-display none"},
     {"sysdisk qcow2 node=sysroot", "installer raw ro removable"}},
    {"accelerated run without installer",
     [](Row &row) { row.paths.displayMonitorSocket = runFile(row, "d.sock"); },
     {{"-accel", "tcg"}, {"-device", "virtio-gpu-pci,edid=on,xres=1920,yres=1080"}, {"-display", "dbus,p2p=on,gl=off"}},
     {"ramfb", "virtio-gpu-gl", "blob=", "neptune"},
     {"sysdisk qcow2 node=sysroot"}},
    {"installer with boot script",
     [](Row &row) {
         // The boot script drive only comes with an installer. The "boot script without installer"
         // case expects no bootscript drive at all.
         row.attachments.installerImagePath = file(row, "installer.iso");
         // The directory is served to the guest as a read-only vvfat floppy image. Its serial
         // HALVANEBOOT00001 is fixed, not indexed.
         row.paths.bootScriptDirectory = file(row, "boot");
     },
     {{"-drive", "if=none,id=bootscript,format=raw,readonly=on,file.driver=vvfat,file.dir={fx}/boot,file.floppy=on"},
      {"-device", "usb-storage,drive=bootscript,serial=HALVANEBOOT00001"},
      {"-device", "ramfb"},
      {"-display", "none"}},
     {},
     {"sysdisk qcow2 node=sysroot", "bootscript raw ro vvfat", "installer raw ro removable"}},
    {"boot script without installer",
     [](Row &row) { row.paths.bootScriptDirectory = file(row, "boot"); },
     {},
     {"bootscript", "ramfb"},
     {"sysdisk qcow2 node=sysroot"}},
    {"two images and one USB disk",
     [](Row &row) {
         // Each image gets the id iso<n> and the serial HALVANEISO plus a six-digit index, in list
         // order. Neither images nor USB disks get a bootindex; only the installer does.
         row.attachments.mountedImages = {file(row, "one.iso"), file(row, "two.iso")};
         // A USB storage device is a writable raw drive: the query-block summary "usb0 raw" has no
         // "ro" and no "removable".
         row.attachments.usbStorageDevices = {file(row, "usb.img")};
     },
     {{"-drive", "if=none,id=iso0,media=cdrom,readonly=on,format=raw,file.driver=file,file.filename={fx}/one.iso"},
      {"-device", "usb-storage,drive=iso0,serial=HALVANEISO000000"},
      {"-drive", "if=none,id=iso1,media=cdrom,readonly=on,format=raw,file.driver=file,file.filename={fx}/two.iso"},
      {"-device", "usb-storage,drive=iso1,serial=HALVANEISO000001"},
      {"-drive", "if=none,id=usb0,format=raw,file.driver=file,file.filename={fx}/usb.img"},
      {"-device", "usb-storage,drive=usb0,serial=HALVANEUSB000000"}},
     {"bootindex=0"},
     {"sysdisk qcow2 node=sysroot", "iso0 raw ro removable", "iso1 raw ro removable", "usb0 raw"}},
    {"image names that look like protocols",
     [](Row &row) {
         // File names containing "nbd:" and "fat:rw:" must reach QEMU unchanged under
         // file.driver=file. The query-block summaries show that they open as plain raw files.
         row.attachments.mountedImages = {file(row, "nbd:x.iso")};
         row.attachments.usbStorageDevices = {file(row, "fat:rw:usb.img")};
     },
     {{"-drive", "if=none,id=iso0,media=cdrom,readonly=on,format=raw,file.driver=file,"
                 "file.filename={fx}/nbd:x.iso"},
      {"-drive", "if=none,id=usb0,format=raw,file.driver=file,file.filename={fx}/fat:rw:usb.img"}},
     {},
     {"sysdisk qcow2 node=sysroot", "iso0 raw ro removable", "usb0 raw"}},
    {"drivers disc and setup drive",
     [](Row &row) {
         // The drivers disc is a read-only removable cdrom with the fixed serial HALVANEDRIVERS01.
         row.paths.guestDriversImage = file(row, "drivers.iso");
         // The shares directory becomes a read-only vvfat drive labelled HALVANE. blockSummary
         // reads that label back from QEMU's JSON file description.
         row.paths.sharesDiskDirectory = file(row, "sh");
     },
     {{"-drive", "if=none,id=drivers,media=cdrom,readonly=on,format=raw,"
                 "file.driver=file,file.filename={fx}/drivers.iso"},
      {"-device", "usb-storage,drive=drivers,serial=HALVANEDRIVERS01"},
      {"-drive", "if=none,id=shares,format=raw,readonly=on,file.driver=vvfat,file.dir={fx}/sh,file.label=HALVANE"},
      {"-device", "usb-storage,drive=shares,serial=HALVANESHARES001"}},
     {},
     {"sysdisk qcow2 node=sysroot", "drivers raw ro removable", "shares raw ro vvfat label=HALVANE"}},
    {"audio off",
     [](Row &row) { row.config.audioOutput = false; },
     {},
     {"-audiodev", "intel-hda", "hda-output", "halvanesnd"},
     {"sysdisk qcow2 node=sysroot"}},
    {"audio on",
     [](Row &row) { row.config.audioOutput = true; },
     {{"-audiodev", "none,id=halvanesnd"}, {"-device", "intel-hda"}, {"-device", "hda-output,audiodev=halvanesnd"}},
     {},
     {"sysdisk qcow2 node=sysroot"}},
    {"bundle with a snapshot",
     [](Row &row) { row.snapshot = true; },
     {{"-drive", "if=none,id=sysdisk,node-name=sysroot,format=qcow2,cache=writeback,"
                 "file.driver=file,file.filename={bundle}/disk.qcow2"}},
     {"discard"},
     {"sysdisk qcow2 node=sysroot"}},
    {"snapshots folder with a hidden file only",
     [](Row &row) { row.hiddenSnapshot = true; },
     {{"-drive", "if=none,id=sysdisk,node-name=sysroot,format=qcow2,cache=writeback,discard=unmap,"
                 "file.driver=file,file.filename={bundle}/disk.qcow2"}},
     {},
     {"sysdisk qcow2 node=sysroot"}},
    {"bundle name of spaces",
     [](Row &row) { row.bundleName = QStringLiteral("   "); },
     {{"-name", "guest=Halvane"}},
     {},
     {"sysdisk qcow2 node=sysroot"}},
    {"commas in names and paths",
     [](Row &row) {
         // QEMU option values escape a comma by doubling it, so "My,VM" must appear as
         // "guest=My,,VM". The nvram path inside the bundle must be doubled too, which is what the
         // {bundle,} placeholder expands to.
         row.bundleName = QStringLiteral("My,VM");
         // The firmware code path is escaped the same way, and QEMU still has to open it, because
         // the row is also started.
         row.paths.firmwareCode = file(row, "firm,ware/code.fd");
         row.paths.serialLog = file(row, "console,log");
     },
     {{"-name", "guest=My,,VM"},
      {"-drive", "if=pflash,format=raw,readonly=on,file.driver=file,file.filename={fx}/firm,,ware/code.fd"},
      {"-drive", "if=pflash,format=qcow2,file.driver=file,file.filename={bundle,}/nvram.qcow2"},
      {"-chardev", "file,id=serial0,path={fx}/console,,log"}},
     {},
     {"sysdisk qcow2 node=sysroot"}},
    {"memory of 1.5 MiB",
     [](Row &row) { row.config.memoryBytes = 1572864; },
     {{"-m", "1M"}},
     {},
     {"sysdisk qcow2 node=sysroot"}},
    {"isolated network with forwards",
     [](Row &row) {
         // The isolated mode adds restrict=on to the user NIC. The forwards come after it in this
         // order: SSH to guest port 22, RDP to 3389, then the user rules in list order, each bound
         // to 127.0.0.1.
         row.config.network = NetworkConfig{NetworkConfig::Mode::isolated, std::nullopt};
         row.paths.sshHostPort = row.ports[0];
         row.paths.rdpHostPort = row.ports[1];
         // PortForwardRule's other fields keep their defaults, which the expected hostfwd entries
         // show as tcp.
         PortForwardRule web;
         web.hostPort = row.ports[2];
         web.guestPort = 80;
         PortForwardRule other;
         other.hostPort = row.ports[3];
         other.guestPort = 8443;
         row.paths.userPortForwards = {web, other};
     },
     {{"-nic", "user,model=virtio-net-pci,mac=52:54:00:12:34:56,restrict=on,hostfwd=tcp:127.0.0.1:{p0}-:22,"
               "hostfwd=tcp:127.0.0.1:{p1}-:3389,hostfwd=tcp:127.0.0.1:{p2}-:80,hostfwd=tcp:127.0.0.1:{p3}-:8443"}},
     {},
     {"sysdisk qcow2 node=sysroot"}},
    {"bridged network stays user networking",
     [](Row &row) { row.config.network = NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral("eth0")}; },
     {{"-nic", "user,model=virtio-net-pci,mac=52:54:00:12:34:56"}},
     {"restrict", "eth0"},
     {"sysdisk qcow2 node=sysroot"}},
    {"trace patterns without a trace file",
     [](Row &row) { row.paths.traceEvents = {QStringLiteral("qmp_*")}; },
     {},
     {"-trace", "-msg"},
     {"sysdisk qcow2 node=sysroot"}},
    {"trace file without patterns",
     [](Row &row) { row.paths.traceLog = runFile(row, "trace.log"); },
     {},
     {"-trace", "-msg"},
     {"sysdisk qcow2 node=sysroot"}},
    {"tracing",
     [](Row &row) {
         // Each pattern becomes its own "-trace enable=" argument, followed by "-trace file=" and
         // "-msg timestamp=on". The two cases before this one show that patterns alone, or a log
         // file alone, add none of these.
         row.paths.traceEvents = {QStringLiteral("qmp_*"), QStringLiteral("monitor_qmp_cmd_in_band")};
         row.paths.traceLog = runFile(row, "trace.log");
     },
     {{"-trace", "enable=qmp_*"},
      {"-trace", "enable=monitor_qmp_cmd_in_band"},
      {"-trace", "file={run}/trace.log"},
      {"-msg", "timestamp=on"}},
     {},
     {"sysdisk qcow2 node=sysroot"}},
    {"machine type of a newer QEMU",
     [](Row &row) { row.config.windowsPlatform->machineType = QStringLiteral("virt-11.1"); },
     {{"-machine", "virt-7.2,accel=tcg,highmem=on"}},
     {"11.1"},
     {"sysdisk qcow2 node=sysroot"}},
    {"older machine type kept",
     [](Row &row) { row.config.windowsPlatform->machineType = QStringLiteral("virt-6.2"); },
     {{"-machine", "virt-6.2,accel=tcg,highmem=on"}},
     {},
     {"sysdisk qcow2 node=sysroot"}},
    {"no platform identity",
     [](Row &row) { row.config.windowsPlatform.reset(); },
     {{"-machine", "virt,accel=tcg,highmem=on"}},
     {},
     {"sysdisk qcow2 node=sysroot"}},
    {"display driver missing",
     [](Row &row) {
         // Without the guest display driver, ramfb is used even though no installer is attached,
         // and no virtio-gpu device appears.
         row.config.windowsDisplayDriverMissing = true;
         row.paths.displayMonitorSocket = runFile(row, "d.sock");
     },
     {{"-device", "ramfb"}, {"-display", "dbus,p2p=on,gl=off"}},
     {"virtio-gpu"},
     {"sysdisk qcow2 node=sysroot"}},
    {"sockets, agent, serial log and the system-disk link",
     [](Row &row) {
         // VNC is given as a unix socket. This case brings in no TCP listener.
         row.paths.vncSocket = runFile(row, "v.sock");
         // The agent socket adds virtio-serial-pci and a virtserialport named com.redhat.spice.0
         // on a server chardev.
         row.paths.vdagentSocket = runFile(row, "a.sock");
         row.paths.serialLog = runFile(row, "console.log");
         row.paths.diagnosticMonitorSocket = runFile(row, "m.sock");
         // The sysdisk drive opens this run file instead of the bundle's disk.qcow2. The builder
         // is not asked to create it: builtAndStarted makes it a link to the bundle's disk because
         // linkSystemDisk is set.
         row.paths.systemDiskPath = runFile(row, "sys-0.qcow2");
         row.linkSystemDisk = true;
     },
     {{"-vnc", "unix:{run}/v.sock"},
      {"-device", "virtio-serial-pci"},
      {"-chardev", "socket,id=vdagent,path={run}/a.sock,server=on,wait=off"},
      {"-device", "virtserialport,chardev=vdagent,name=com.redhat.spice.0"},
      {"-chardev", "file,id=serial0,path={run}/console.log"},
      {"-serial", "chardev:serial0"},
      {"-qmp", "unix:{run}/m.sock,server=on,wait=off"},
      {"-drive", "if=none,id=sysdisk,node-name=sysroot,format=qcow2,cache=writeback,discard=unmap,"
                 "file.driver=file,file.filename={run}/sys-0.qcow2"}},
     {},
     {"sysdisk qcow2 node=sysroot"}},
};

// Fills in the placeholders of an expected value for one row. "{bundle,}" does not contain
// "{bundle}", so the plain replacement leaves it alone, and it then gets the bundle path with
// every comma doubled.
QString expand(QString text, const Row &row, const QString &bundle)
{
    text.replace(QStringLiteral("{run}"), row.run);
    text.replace(QStringLiteral("{bundle}"), bundle);
    text.replace(QStringLiteral("{bundle,}"), QString(bundle).replace(u',', QStringLiteral(",,")));
    text.replace(QStringLiteral("{fx}"), row.fixture);
    // "{p1}" is not a substring of "{p10}" or any longer index, so replacing the placeholders in
    // order cannot corrupt a later one.
    for (qsizetype i = 0; i < row.ports.size(); ++i)
        text.replace(QStringLiteral("{p%1}").arg(i), QString::number(row.ports[i]));
    return text;
}

// True only when option and value appear as adjacent arguments in that order. The bound i + 1 <
// size keeps a trailing option without a value from being read past the end.
bool containsPair(const QStringList &arguments, const QString &option, const QString &value)
{
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option && arguments[i + 1] == value)
            return true;
    }
    return false;
}

// "<device> <format>[ ro][ removable][ node=<name>][ vvfat[ label=<label>]]" for one entry of
// query-block; QEMU's automatic node names are left out.
QString blockSummary(const QJsonObject &device)
{
    // query-block keeps the medium under "inserted". A slot with no medium yields an empty object,
    // and every field read from it is then empty or false.
    const QJsonObject inserted = device.value(QLatin1String("inserted")).toObject();
    QString summary = device.value(QLatin1String("device")).toString() + u' '
                      + inserted.value(QLatin1String("drv")).toString();
    if (inserted.value(QLatin1String("ro")).toBool())
        summary += QStringLiteral(" ro");
    if (device.value(QLatin1String("removable")).toBool())
        summary += QStringLiteral(" removable");
    const QString node = inserted.value(QLatin1String("node-name")).toString();
    // QEMU names nodes it creates itself with a leading '#'. Those names change from run to run,
    // so only names set on the command line, such as sysroot, go into the summary.
    if (!node.startsWith(u'#'))
        summary += QStringLiteral(" node=") + node;
    const QString fileName = inserted.value(QLatin1String("file")).toString();
    // QEMU reports the file as "json:" plus a JSON object when no plain path describes it, as with
    // the vvfat drives. mid(5) drops the prefix before parsing.
    if (fileName.startsWith(QLatin1String("json:"))) {
        const QJsonObject description = QJsonDocument::fromJson(fileName.mid(5).toUtf8()).object();
        const QJsonObject protocol = description.value(QLatin1String("file")).toObject();
        if (protocol.value(QLatin1String("driver")).toString() == QLatin1String("vvfat")) {
            summary += QStringLiteral(" vvfat");
            if (protocol.contains(QLatin1String("label")))
                summary += QStringLiteral(" label=") + protocol.value(QLatin1String("label")).toString();
        }
    }
    return summary;
}

// Makes the protected startProcess callable with any program and arguments; the base class handles
// waiting for and stopping the process.
class EmulatorPeer final : public test::ChildPeer
{
public:
    bool start(const QString &program, const QStringList &arguments) { return startProcess(program, arguments); }
};

// Runs swtpm for a row that has a virtual TPM. It must be listening before QEMU starts, because
// QEMU connects to the control socket when it starts.
class TpmPeer final : public test::ChildPeer
{
public:
    // swtpm as QEMU's "emulator" TPM back end wants it: the control channel only, over which
    // QEMU hands over the data channel.
    bool start(const QString &socket, const QString &state)
    {
        // swtpm keeps its TPM state in this directory, so the directory has to exist first.
        QDir().mkpath(state);
        if (!startProcess(test::swtpmProgram(),
                          {QStringLiteral("socket"), QStringLiteral("--tpm2"), QStringLiteral("--tpmstate"),
                           QStringLiteral("dir=") + state, QStringLiteral("--ctrl"),
                           QStringLiteral("type=unixio,path=") + socket}))
            return false;
        // Waits up to 10 s for the control socket to accept connections. An early return from
        // startProcess alone would race QEMU.
        return test::waitForListeningSocket(socket, 10000);
    }
};

// Creates any missing parent directories. Returns true only when the file opened and every byte of
// data was written.
bool writeFileQEMUCommandBuilder(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile out(path);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(data) == data.size();
}

} // namespace

class TestQEMUCommandBuilder : public QObject
{
    Q_OBJECT

private:
    // Holds the templates, image fixtures, per-row bundles and run directories. Everything is
    // removed together with the test object.
    QTemporaryDir m_dir;
    QString m_emulator;
    // Probed once in initTestCase and copied into every Row, so the rows do not each ask the
    // emulator again.
    QEMUHostProfile m_profile;
    QList<int> m_ports;

    QString path(const QString &relative) const { return m_dir.filePath(relative); }

    // 4ull << 30 is 4 GiB, which the builder writes as "-m 4096M". 1920×1080 becomes the
    // virtio-gpu xres and yres. The platform identity supplies the machine type virt-7.2.
    HalvaneVMConfig baseConfig() const
    {
        HalvaneVMConfig config;
        config.os = VMOSType::windows;
        config.cpuCount = 2;
        config.memoryBytes = 4ull << 30;
        config.macAddress = QStringLiteral("52:54:00:12:34:56");
        config.display = VMDisplayConfig{1920, 1080, 144};
        config.windowsPlatform = WindowsPlatformIdentity{QStringLiteral("virt-7.2"), true, true};
        return config;
    }

    // A bundle with a real qcow2 system disk and variables store.
    bool makeBundle(const QString &bundle)
    {
        // Each bundle gets its own copies of the templates, because started rows open the system
        // disk and the variables store writable and must not share them.
        if (!QDir().mkpath(bundle))
            return false;
        return QFile::copy(path(QStringLiteral("template/disk.qcow2")), bundle + QStringLiteral("/disk.qcow2"))
               && QFile::copy(path(QStringLiteral("template/nvram.qcow2")), bundle + QStringLiteral("/nvram.qcow2"));
    }

    // Succeeds only on a normal exit with code 0 within 60 s. A tool that crashes, fails to start
    // or hangs counts as failure.
    static bool runTool(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.start(program, arguments);
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const std::optional<QEMURuntimeResources> resources = QEMURuntimeResources::locate(QProcessEnvironment());
        // Skips every slot of this class, since all of them rely on the emulator or on the profile
        // probed here.
        if (!resources)
            QSKIP("Debian's QEMU and AAVMF firmware are not installed");
        m_emulator = resources->executable;
        // probe returns a task, and runTask waits for its result. The rows' default -machine value
        // relies on virt-7.2 being offered, which the next check makes sure of.
        m_profile = test::runTask(QEMUHostProfile::probe(m_emulator, QProcessEnvironment()));
        QVERIFY(m_profile.machineTypes.contains(QStringLiteral("virt-7.2")));

        QVERIFY(QDir().mkpath(path(QStringLiteral("template"))));
        // An empty 64 MiB qcow2 system disk is enough for QEMU to open. The guest never runs,
        // because every start uses -S.
        QVERIFY(runTool(resources->imageTool, {QStringLiteral("create"), QStringLiteral("-f"), QStringLiteral("qcow2"),
                                               path(QStringLiteral("template/disk.qcow2")), QStringLiteral("64M")}));
        QVERIFY(runTool(resources->imageTool, {QStringLiteral("convert"), QStringLiteral("-O"), QStringLiteral("qcow2"),
                                               variablesTemplate, path(QStringLiteral("template/nvram.qcow2"))}));
        // 64 KiB of zeros per image. The names with "nbd:" and "fat:rw:" must exist as real files
        // for the protocol-lookalike case to open them.
        for (const char *image : {"installer.iso", "one.iso", "two.iso", "drivers.iso", "usb.img", "nbd:x.iso",
                                  "fat:rw:usb.img"})
            QVERIFY(writeFileQEMUCommandBuilder(path(QString::fromLatin1(image)), QByteArray(64 * 1024, '\0')));
        // The boot script directory and the shares directory are each given one file before vvfat
        // serves them as drives.
        QVERIFY(writeFileQEMUCommandBuilder(path(QStringLiteral("boot/startup.nsh")), "echo hi\n"));
        QVERIFY(writeFileQEMUCommandBuilder(path(QStringLiteral("sh/Halvane-Graphics.txt")), "basic\r\n"));
        QVERIFY(QDir().mkpath(path(QStringLiteral("firm,ware"))));
        QVERIFY(QFile::copy(firmware, path(QStringLiteral("firm,ware/code.fd"))));

        // Ports for the forwards: free a moment ago; QEMU must be able to listen on them.
        for (int i = 0; i < 4; ++i) {
            QTcpServer server;
            QVERIFY(server.listen(QHostAddress::LocalHost, 0));
            m_ports << server.serverPort();
        }
    }

    // A serial is 16 characters: the prefix, then the index padded with zeros to fill the rest,
    // then cut to 16. Examples: "HALVANEISO" (10) + "000002" gives "HALVANEISO000002". With
    // 1234567 the text is 17 characters and the last digit is cut, giving "HALVANEISO123456". A
    // 17-character prefix leaves no room for the index.
    void usbSerials_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<qint64>("index");
        QTest::addColumn<QString>("expected");
        QTest::newRow("first image") << QStringLiteral("HALVANEISO") << qint64(0) << QStringLiteral("HALVANEISO000000");
        QTest::newRow("third USB disk") << QStringLiteral("HALVANEUSB") << qint64(2) << QStringLiteral("HALVANEUSB000002");
        QTest::newRow("six digits") << QStringLiteral("HALVANEISO") << qint64(999999) << QStringLiteral("HALVANEISO999999");
        QTest::newRow("seven digits are cut") << QStringLiteral("HALVANEISO") << qint64(1234567)
                                              << QStringLiteral("HALVANEISO123456");
        QTest::newRow("empty prefix") << QString() << qint64(5) << QStringLiteral("0000000000000005");
        QTest::newRow("prefix of 17 characters") << QStringLiteral("ABCDEFGHIJKLMNOPQ") << qint64(3)
                                                 << QStringLiteral("ABCDEFGHIJKLMNOP");
    }

    void usbSerials()
    {
        QFETCH(QString, prefix);
        QFETCH(qint64, index);
        QFETCH(QString, expected);
        QCOMPARE(USBStorageSerial::indexed(prefix, index), expected);
    }

    // MAC addresses must be exactly six colon-separated hexadecimal pairs. Machine types must be
    // non-empty with no comma, space or line feed. Either value goes into a comma-separated
    // option, so a stray comma would add options of its own.
    void refusedConfigurations_data()
    {
        QTest::addColumn<QString>("mac");
        QTest::addColumn<QString>("machineType");
        const QString goodMac = QStringLiteral("52:54:00:12:34:56");
        const QString goodType = QStringLiteral("virt-7.2");
        QTest::newRow("empty MAC") << QString() << goodType;
        QTest::newRow("five pairs") << QStringLiteral("52:54:00:12:34") << goodType;
        QTest::newRow("not hexadecimal") << QStringLiteral("52:54:00:12:34:5g") << goodType;
        QTest::newRow("dashes") << QStringLiteral("52-54-00-12-34-56") << goodType;
        QTest::newRow("MAC with an option") << QStringLiteral("52:54:00:12:34:56,hostfwd=tcp::2222-:22") << goodType;
        QTest::newRow("MAC with a line feed") << QStringLiteral("52:54:00:12:34:56\n") << goodType;
        QTest::newRow("machine type with an option") << goodMac << QStringLiteral("virt,accel=kvm");
        QTest::newRow("machine type with a space") << goodMac << QStringLiteral("virt 7.2");
        QTest::newRow("machine type with a line feed") << goodMac << QStringLiteral("virt-7.2\n");
        QTest::newRow("empty machine type") << goodMac << QString();
    }

    void refusedConfigurations()
    {
        QFETCH(QString, mac);
        QFETCH(QString, machineType);
        HalvaneVMConfig config = baseConfig();
        config.macAddress = mac;
        config.windowsPlatform->machineType = machineType;
        QEMURuntimePaths paths;
        paths.qmpSocket = path(QStringLiteral("q.sock"));
        try {
            // Nothing else is prepared: the bundle directory is never created and no attachments
            // are given. A row passes only if the builder throws with the invalidConfiguration
            // kind.
            QEMUCommandBuilder::buildArguments(config, VMBundle(path(QStringLiteral("refused"))), {}, paths);
            QFAIL("the configuration was accepted");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.kind(), HalvaneError::Kind::invalidConfiguration);
        }
    }

    void machineTypes()
    {
        QEMUHostProfile profile;
        // A profile with no machine list gives back the requested type unchanged.
        QCOMPARE(profile.machineTypeFor(QStringLiteral("virt-11.1")), QStringLiteral("virt-11.1"));
        // Only the first word of each line after the header is kept, including non-virt entries
        // such as "none".
        profile.machineTypes = QEMUHostProfile::parseMachineList(
            "Supported machines are:\n"
            "virt-2.9             QEMU 2.9 ARM Virtual Machine\n"
            "virt-2.10            QEMU 2.10 ARM Virtual Machine\n"
            "virt                 QEMU 2.10 ARM Virtual Machine (alias of virt-2.10)\n"
            "xlnx-versal-virt     Xilinx Versal Virtual development board\n"
            "none                 empty machine\n");
        QCOMPARE(profile.machineTypes, (QStringList{QStringLiteral("virt-2.9"), QStringLiteral("virt-2.10"),
                                                   QStringLiteral("virt"), QStringLiteral("xlnx-versal-virt"),
                                                   QStringLiteral("none")}));
        // The unknown virt-11.1 falls back to virt-2.10. By plain text order "virt-2.9" would sort
        // higher, so the fallback is not a simple string maximum.
        QCOMPARE(profile.machineTypeFor(QStringLiteral("virt-11.1")), QStringLiteral("virt-2.10"));
        QCOMPARE(profile.machineTypeFor(QStringLiteral("virt-2.9")), QStringLiteral("virt-2.9"));
        QCOMPARE(profile.machineTypeFor(QStringLiteral("virt")), QStringLiteral("virt"));
        profile.machineTypes = {QStringLiteral("none")};
        // With no versioned virt type listed, the fallback is the plain "virt".
        QCOMPARE(profile.machineTypeFor(QStringLiteral("virt-11.1")), QStringLiteral("virt"));
    }

    void hostProfileProbe()
    {
        // This host: TCG with the "max" CPU; "pa" only when a sound server answers.
        QCOMPARE(m_profile.accelerator, QStringLiteral("tcg"));
        QCOMPARE(m_profile.cpuModel, QStringLiteral("max"));
        // The test environment has no sound server, so the chosen driver is "none", and audiodev
        // builds "none,id=<name>" from it.
        QCOMPARE(m_profile.audioDriver, QStringLiteral("none"));
        QCOMPARE(m_profile.audiodev(QStringLiteral("halvanesnd")), QStringLiteral("none,id=halvanesnd"));
        // qemu-system-gui brings the PulseAudio module.
        QCOMPARE(m_profile.audioDrivers.contains(QStringLiteral("pa")),
                 QFileInfo::exists(QStringLiteral("/usr/lib/x86_64-linux-gnu/qemu/audio-pa.so")));
        // The header line is dropped, and each following line is one driver name, in the listed
        // order.
        QCOMPARE(QEMUHostProfile::parseAudioDriverList("Available audio drivers:\nnone\nalsa\npa\n"),
                 (QStringList{QStringLiteral("none"), QStringLiteral("alsa"), QStringLiteral("pa")}));
        // Debian's emulator hands host USB devices over.
        QVERIFY(m_profile.hasUSBHost);
        // A name is kept only when it is quoted, and leading spaces are allowed. The unquoted
        // usb-bare and the quoted name with a space are dropped. usb-hostile is listed, but
        // hasUSBHost needs the exact name usb-host.
        QCOMPARE(QEMUHostProfile::parseDeviceList("Controller/Bridge/Hub devices:\n"
                                                  "name \"usb-host\", bus usb-bus\n"
                                                  "name \"pci-ohci\", bus PCI, desc \"Apple USB Controller\"\n"
                                                  "name \"usb-hostile\"\n"
                                                  "  name \"usb-kbd\", bus usb-bus\n"
                                                  "name usb-bare, bus usb-bus\n"
                                                  "name \"bad name\", bus PCI\n"),
                 (QStringList{QStringLiteral("usb-host"), QStringLiteral("pci-ohci"), QStringLiteral("usb-hostile"),
                              QStringLiteral("usb-kbd")}));

        // An emulator is asked once; one that cannot answer gives an empty profile each time.
        const QString counter = path(QStringLiteral("probe-count"));
        const QString fake = path(QStringLiteral("fake-emulator"));
        // The fake emulator appends a line to the counter file on every run and offers one machine
        // type. Nothing it prints covers audio or devices.
        QVERIFY(writeFileQEMUCommandBuilder(fake, "#!/bin/sh\necho x >> '" + QFile::encodeName(counter)
                                    + "'\nprintf 'Supported machines are:\\nvirt-9.0  nine\\n'\n"));
        QVERIFY(QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QEMUHostProfile first = test::runTask(QEMUHostProfile::probe(fake, QProcessEnvironment()));
        const QEMUHostProfile second = test::runTask(QEMUHostProfile::probe(fake, QProcessEnvironment()));
        // Two probes give equal profiles, and the counter shows three runs in total, one per help
        // query. The second probe is answered without running the program again.
        QCOMPARE(first, second);
        QCOMPARE(first.machineTypes, QStringList{QStringLiteral("virt-9.0")});
        // "-machine help", "-audiodev help" and "-device help"
        QCOMPARE(files::read(counter), QByteArray("x\nx\nx\n"));
        QVERIFY(!first.hasUSBHost);
        // A program that does not exist gives an empty machine list and the "none" audio driver
        // instead of an error.
        const QEMUHostProfile missing
            = test::runTask(QEMUHostProfile::probe(path(QStringLiteral("no-emulator")), QProcessEnvironment()));
        QVERIFY(missing.machineTypes.isEmpty());
        QCOMPARE(missing.audioDriver, QStringLiteral("none"));
    }

    // Where a guest's sound goes: the first server of PULSE_SERVER that answers, else the
    // session's "pulse/native" socket when it answers; a socket file nobody listens on counts
    // as no server.
    void soundServerPresence_data()
    {
        QTest::addColumn<QString>("pulseServer"); // PULSE_SERVER; "-" unset. LISTENING and STALE name the sockets below
        QTest::addColumn<QString>("native");      // "listening", "stale" or "" for no socket at all
        QTest::addColumn<QString>("expected");    // the server, or "" for none

        QTest::newRow("no server anywhere") << QStringLiteral("-") << QString() << QString();
        QTest::newRow("the session's socket") << QStringLiteral("-") << QStringLiteral("listening")
                                              << QStringLiteral("unix:NATIVE");
        QTest::newRow("a socket nobody listens on") << QStringLiteral("-") << QStringLiteral("stale") << QString();
        QTest::newRow("PULSE_SERVER first") << QStringLiteral("unix:LISTENING") << QStringLiteral("listening")
                                            << QStringLiteral("unix:LISTENING");
        QTest::newRow("PULSE_SERVER as a plain path") << QStringLiteral("LISTENING") << QString()
                                                      << QStringLiteral("unix:LISTENING");
        // A PULSE_SERVER whose only entry does not answer is passed over, and the session's
        // pulse/native socket answers instead.
        QTest::newRow("PULSE_SERVER silent, the session's socket answers")
            << QStringLiteral("unix:STALE") << QStringLiteral("listening") << QStringLiteral("unix:NATIVE");
        // Entries are separated by whitespace, and a "{…}" machine prefix is dropped before
        // probing. The first entry that answers is returned with "unix:" in front.
        QTest::newRow("the first entry that answers, machine prefix dropped")
            << QStringLiteral("{0123abcd}unix:STALE  {0123abcd}unix:LISTENING") << QString()
            << QStringLiteral("unix:LISTENING");
        // A TCP entry is returned as written without being probed, which is why it wins over the
        // stale unix entry before it.
        QTest::newRow("a TCP server is taken as given") << QStringLiteral("unix:STALE tcp:media.local:4713") << QString()
                                                        << QStringLiteral("tcp:media.local:4713");
    }

    void soundServerPresence()
    {
        QFETCH(QString, pulseServer);
        QFETCH(QString, native);
        QFETCH(QString, expected);

        // Each row gets its own runtime directory, so pulse/native exists only when the row
        // creates it.
        QTemporaryDir runtime;
        QVERIFY(QDir().mkpath(runtime.filePath(QStringLiteral("pulse"))));
        const QString nativePath = runtime.filePath(QStringLiteral("pulse/native"));
        const QString listeningPath = runtime.filePath(QStringLiteral("other"));
        const QString stalePath = runtime.filePath(QStringLiteral("stale"));
        QLocalServer listening;
        QVERIFY(listening.listen(listeningPath));
        QLocalServer nativeServer;
        if (native == QStringLiteral("listening"))
            QVERIFY(nativeServer.listen(nativePath));
        // A socket file left by a server that is gone: bound, never listened on.
        for (const QString &path : {stalePath, native == QStringLiteral("stale") ? nativePath : QString()}) {
            if (path.isEmpty())
                continue;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray name = QFile::encodeName(path);
            // address was zero-initialised, so the byte after the copied name stays zero as long
            // as the path is shorter than sun_path.
            std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
            QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
            ::close(fd);
        }

        const auto expand = [&](QString text) {
            return text.replace(QStringLiteral("LISTENING"), listeningPath)
                .replace(QStringLiteral("STALE"), stalePath)
                .replace(QStringLiteral("NATIVE"), nativePath);
        };
        // An empty environment, so the host's own XDG_RUNTIME_DIR or PULSE_SERVER cannot change
        // the outcome.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        if (pulseServer != QStringLiteral("-"))
            environment.insert(QStringLiteral("PULSE_SERVER"), expand(pulseServer));
        QCOMPARE(QEMUHostProfile::soundServer(environment).value_or(QString()), expand(expected));

        // The profile of an emulator that has the PulseAudio driver follows, at every probe:
        // also when what the emulator said is kept from an earlier probe (initTestCase's).
        const QEMUHostProfile profile = test::runTask(QEMUHostProfile::probe(m_emulator, environment));
        if (profile.audioDrivers.contains(QStringLiteral("pa"))) {
            QCOMPARE(profile.audioDriver, expected.isEmpty() ? QStringLiteral("none") : QStringLiteral("pa"));
            QCOMPARE(profile.audioServer, expand(expected));
        }
    }

    // The arguments a Windows VM gets play on a real PulseAudio server (PipeWire's
    // pipewire-pulse answers the same protocol): QEMU connects to it as a client; a VM
    // whose sound is off gets no audio device at all.
    void soundPlaysOnAPrivatePulseAudioServer()
    {
        if (test::PulseAudioServer::program().isEmpty())
            QSKIP("pulseaudio is not installed");
        QTemporaryDir runtime;
        test::PulseAudioServer server;
        // A private server in its own runtime directory, found through XDG_RUNTIME_DIR alone.
        QVERIFY2(server.start(runtime.path()), qPrintable(server.errorText()));
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        const QEMUHostProfile profile = test::runTask(QEMUHostProfile::probe(m_emulator, environment));
        QCOMPARE(profile.audioServer, QStringLiteral("unix:") + server.socketPath());

        QEMURuntimePaths paths;
        paths.executable = m_emulator;
        paths.firmwareCode = firmware;
        paths.dataDirectory = QStringLiteral("/usr/share/qemu");
        paths.qmpSocket = runtime.filePath(QStringLiteral("q.sock"));
        // The builder takes the audio driver and server from this profile, which gives
        // "pa,id=halvanesnd,server=unix:<socket>".
        paths.hostProfile = profile;
        const QString bundle = path(QStringLiteral("bundles/sound/Loud"));
        QVERIFY(makeBundle(bundle));
        HalvaneVMConfig config = baseConfig();
        QStringList arguments = QEMUCommandBuilder::buildArguments(config, VMBundle(bundle), {}, paths);
        QVERIFY(containsPair(arguments, QStringLiteral("-audiodev"),
                             QStringLiteral("pa,id=halvanesnd,server=unix:") + server.socketPath()));
        QVERIFY(containsPair(arguments, QStringLiteral("-device"), QStringLiteral("hda-output,audiodev=halvanesnd")));

        EmulatorPeer emulator;
        // -S keeps the guest stopped before its first instruction, but QEMU still connects its
        // audio back end. That connection shows up as a client of the server.
        QVERIFY(emulator.start(m_emulator, arguments + QStringList{QStringLiteral("-S")}));
        test::MiniQmp qmp;
        // If QMP does not open within 20 s, QEMU has usually exited over its arguments. The
        // failure message points at its own output.
        QVERIFY2(qmp.open(paths.qmpSocket, 20000), "QEMU refused the arguments (its message is above)");
        QTRY_VERIFY_WITH_TIMEOUT(server.clientNames().contains(QStringLiteral("qemu-system-aarch64")), 20000);
        QVERIFY(qmp.execute(QStringLiteral("quit")).contains(QLatin1String("return")));
        QVERIFY(emulator.waitForExit(20000));

        // With audio off, no -audiodev appears, and no hda- device either, since that device is
        // tied to the audio back end.
        config.audioOutput = false;
        arguments = QEMUCommandBuilder::buildArguments(config, VMBundle(bundle), {}, paths);
        QVERIFY(!arguments.contains(QStringLiteral("-audiodev")));
        QVERIFY(!arguments.join(u' ').contains(QStringLiteral("hda-")));
    }

    void builtAndStarted_data()
    {
        // Each row carries only its index into cases, since a Case holds a function pointer and
        // vectors that QTest cannot store.
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(std::size(cases)); ++i)
            QTest::newRow(cases[i].name) << i;
    }

    // Each row's arguments, then the same arguments started by the real emulator (stopped
    // before the first instruction) and its drives as QMP reports them.
    void builtAndStarted()
    {
        QFETCH(int, index);
        const Case &c = cases[index];
        Row row;
        row.config = baseConfig();
        row.fixture = m_dir.path();
        // A run directory per row index, so the sockets, logs and TPM state of different rows
        // never collide.
        row.run = path(QStringLiteral("runs/%1").arg(index));
        row.ports = m_ports;
        QVERIFY(QDir().mkpath(row.run));
        row.paths.executable = m_emulator;
        row.paths.firmwareCode = firmware;
        row.paths.dataDirectory = QStringLiteral("/usr/share/qemu");
        row.paths.qmpSocket = runFile(row, "q.sock");
        row.paths.hostProfile = m_profile;
        // Runs after every default is filled in, so a case can override any of them, such as the
        // QMP socket or the bundle name.
        c.setup(row);

        const QString bundle = path(QStringLiteral("bundles/%1/").arg(index) + row.bundleName);
        QVERIFY(makeBundle(bundle));
        // A non-hidden entry under Snapshots makes the builder leave out discard=unmap on the
        // system disk. A hidden file alone, in the next case, keeps it.
        if (row.snapshot)
            QVERIFY(QDir().mkpath(bundle + QStringLiteral("/Snapshots/1A2B")));
        if (row.hiddenSnapshot)
            QVERIFY(writeFileQEMUCommandBuilder(bundle + QStringLiteral("/Snapshots/.hidden"), {}));
        // systemDiskPath is set whenever linkSystemDisk is, so dereferencing it here is only
        // reached in that case.
        if (row.linkSystemDisk)
            QVERIFY(QFile::link(bundle + QStringLiteral("/disk.qcow2"), *row.paths.systemDiskPath));

        const QStringList arguments
            = QEMUCommandBuilder::buildArguments(row.config, VMBundle(bundle), row.attachments, row.paths);
        for (const auto &[option, value] : c.present) {
            const QString expected = expand(QString::fromUtf8(value), row, bundle);
            QVERIFY2(containsPair(arguments, QString::fromUtf8(option), expected),
                     qPrintable(QStringLiteral("%1 %2 missing from:\n%3").arg(QString::fromUtf8(option), expected,
                                                                                arguments.join(u'\n'))));
        }
        // Fragments are searched in the space-joined list, so one fragment like "-display none"
        // can span an option and its value.
        for (const char *fragment : c.absent) {
            const QString text = expand(QString::fromUtf8(fragment), row, bundle);
            QVERIFY2(!arguments.join(u' ').contains(text), qPrintable(text + QStringLiteral(" present")));
        }
        // Nothing of the macOS host's QEMU is left over.
        QVERIFY(!arguments.join(u' ').contains(QStringLiteral("hvf")));

        TpmPeer tpm;
        // The TPM must be listening before the emulator starts, or QEMU would find nothing at the
        // chrtpm socket.
        if (row.tpm)
            QVERIFY(tpm.start(*row.paths.swtpmSocket, row.run + QStringLiteral("/tpm")));
        EmulatorPeer emulator;
        QVERIFY(emulator.start(m_emulator, arguments + QStringList{QStringLiteral("-S")}));
        test::MiniQmp qmp;
        QVERIFY2(qmp.open(row.paths.qmpSocket, 20000), "QEMU refused the arguments (its message is above)");
        // Drives are read in QEMU's own order, so the blocks list of each case is compared in
        // order, not as a set.
        const QJsonObject reply = qmp.execute(QStringLiteral("query-block"));
        QStringList drives;
        for (const QJsonValue &device : reply.value(QLatin1String("return")).toArray()) {
            // The board's empty floppy and SD slots and the two pflash drives are part of every
            // run, so they are left out of the comparison.
            const QString name = device.toObject().value(QLatin1String("device")).toString();
            // The machine's own empty floppy and SD slots, and the flash pair.
            if (name == QLatin1String("floppy0") || name == QLatin1String("sd0") || name.startsWith(QLatin1String("pflash")))
                continue;
            drives << blockSummary(device.toObject());
        }
        QStringList expectedDrives;
        for (const char *block : c.blocks)
            expectedDrives << QString::fromUtf8(block);
        QCOMPARE(drives, expectedDrives);
        // A trace file exists only when both patterns and a log path are given, which matches the
        // rows that expect "-trace".
        if (row.paths.traceLog && !row.paths.traceEvents.isEmpty())
            QVERIFY(QFileInfo::exists(*row.paths.traceLog));
        QVERIFY(qmp.execute(QStringLiteral("quit")).contains(QLatin1String("return")));
        QVERIFY(emulator.waitForExit(20000));
        // Quitting over QMP must end QEMU with exit code 0. A crash while shutting down fails the
        // row.
        QCOMPARE(emulator.process().exitCode(), 0);
    }

    // The whole list of one run that uses every option, in order: the order is part of the
    // saved-state fingerprint.
    void completeArgumentList()
    {
        // This list is only built, not started, so the fixed ports 50022 and 50080 need not be
        // free. The bundle directory is not created either.
        Row row;
        row.config = baseConfig();
        row.config.network = NetworkConfig{NetworkConfig::Mode::isolated, std::nullopt};
        row.fixture = m_dir.path();
        row.run = path(QStringLiteral("runs/complete"));
        const QString bundle = path(QStringLiteral("bundles/complete/Win 11"));
        VMAttachments attachments;
        attachments.installerImagePath = path(QStringLiteral("installer.iso"));
        attachments.mountedImages = {path(QStringLiteral("one.iso"))};
        attachments.usbStorageDevices = {path(QStringLiteral("usb.img"))};
        QEMURuntimePaths paths;
        paths.executable = m_emulator;
        paths.firmwareCode = firmware;
        paths.dataDirectory = QStringLiteral("/usr/share/qemu");
        paths.qmpSocket = row.run + QStringLiteral("/q.sock");
        paths.vdagentSocket = row.run + QStringLiteral("/a.sock");
        paths.bootScriptDirectory = path(QStringLiteral("boot"));
        paths.sharesDiskDirectory = path(QStringLiteral("sh"));
        paths.swtpmSocket = row.run + QStringLiteral("/t.sock");
        // The serial log lives in the bundle. Its path has no comma, so it stays unescaped.
        paths.serialLog = bundle + QStringLiteral("/console.log");
        paths.guestDriversImage = path(QStringLiteral("drivers.iso"));
        paths.sshHostPort = 50022;
        paths.systemDiskPath = row.run + QStringLiteral("/sys-0.qcow2");
        paths.traceEvents = {QStringLiteral("qmp_*")};
        paths.traceLog = row.run + QStringLiteral("/trace.log");
        paths.displayMonitorSocket = row.run + QStringLiteral("/d.sock");
        PortForwardRule web;
        web.hostPort = 50080;
        web.guestPort = 80;
        paths.userPortForwards = {web};
        paths.hostProfile = m_profile;

        const QString r = row.run;
        const QString f = m_dir.path();
        // The order: identity and machine, firmware, system disk, TPM, display device, USB input,
        // audio, network, attached drives (boot script, installer, images, USB disks, drivers,
        // shares), monitors, display, agent, serial, tracing. ramfb appears because an installer
        // is attached. The installer's bootindex=0 is ahead of the system disk's bootindex=1.
        const QStringList expected{
            "-name", "guest=Win 11",
            "-machine", "virt-7.2,highmem=on", "-accel", "tcg",
            "-L", "/usr/share/qemu",
            "-cpu", "max", "-smp", "2", "-m", "4096M", "-rtc", "base=localtime",
            "-drive", "if=pflash,format=raw,readonly=on,file.driver=file,file.filename=" + firmware,
            "-drive", "if=pflash,format=qcow2,file.driver=file,file.filename=" + bundle + "/nvram.qcow2",
            "-drive", "if=none,id=sysdisk,node-name=sysroot,format=qcow2,cache=writeback,discard=unmap,"
                      "file.driver=file,file.filename=" + r + "/sys-0.qcow2",
            "-device", "nvme,drive=sysdisk,serial=halvane,bootindex=1",
            "-chardev", "socket,id=chrtpm,path=" + r + "/t.sock",
            "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
            "-device", "tpm-tis-device,tpmdev=tpm0",
            "-device", "ramfb",
            "-device", "qemu-xhci,id=usb,p2=8,p3=8", "-device", "usb-kbd", "-device", "usb-tablet",
            "-audiodev", "none,id=halvanesnd", "-device", "intel-hda", "-device", "hda-output,audiodev=halvanesnd",
            "-nic", "user,model=virtio-net-pci,mac=52:54:00:12:34:56,restrict=on,hostfwd=tcp:127.0.0.1:50022-:22,"
                    "hostfwd=tcp:127.0.0.1:50080-:80",
            "-drive", "if=none,id=bootscript,format=raw,readonly=on,file.driver=vvfat,file.dir=" + f
                      + "/boot,file.floppy=on",
            "-device", "usb-storage,drive=bootscript,serial=HALVANEBOOT00001",
            "-drive", "if=none,id=installer,media=cdrom,readonly=on,format=raw,file.driver=file,file.filename=" + f
                      + "/installer.iso",
            "-device", "usb-storage,drive=installer,bootindex=0,serial=HALVANEINSTALL01",
            "-drive", "if=none,id=iso0,media=cdrom,readonly=on,format=raw,file.driver=file,file.filename=" + f
                      + "/one.iso",
            "-device", "usb-storage,drive=iso0,serial=HALVANEISO000000",
            "-drive", "if=none,id=usb0,format=raw,file.driver=file,file.filename=" + f + "/usb.img",
            "-device", "usb-storage,drive=usb0,serial=HALVANEUSB000000",
            "-drive", "if=none,id=drivers,media=cdrom,readonly=on,format=raw,file.driver=file,file.filename=" + f
                      + "/drivers.iso",
            "-device", "usb-storage,drive=drivers,serial=HALVANEDRIVERS01",
            "-drive", "if=none,id=shares,format=raw,readonly=on,file.driver=vvfat,file.dir=" + f
                      + "/sh,file.label=HALVANE",
            "-device", "usb-storage,drive=shares,serial=HALVANESHARES001",
            "-qmp", "unix:" + r + "/q.sock,server=on,wait=off",
            "-qmp", "unix:" + r + "/d.sock,server=on,wait=off",
            "-display", "dbus,p2p=on,gl=off",
            "-device", "virtio-serial-pci",
            "-chardev", "socket,id=vdagent,path=" + r + "/a.sock,server=on,wait=off",
            "-device", "virtserialport,chardev=vdagent,name=com.redhat.spice.0",
            "-chardev", "file,id=serial0,path=" + bundle + "/console.log",
            "-serial", "chardev:serial0",
            "-trace", "enable=qmp_*", "-trace", "file=" + r + "/trace.log", "-msg", "timestamp=on",
        };
        const QStringList arguments = QEMUCommandBuilder::buildArguments(row.config, VMBundle(bundle), attachments, paths);
        // An exact comparison: reordering, adding or dropping any argument fails here, even when
        // every row of builtAndStarted still passes.
        QCOMPARE(arguments, expected);
    }
};

HALVANE_TEST_MAIN(TestQEMUCommandBuilder)
#include "tst_qemucommandbuilder.moc"
