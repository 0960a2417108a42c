/*
 * Unit tests for VMConfigurationDraft, the editable form of a VM's settings built from a VMRecord,
 * an optional stored HalvaneVMConfig and the host's capabilities. Each test builds a draft through
 * the helpers in the anonymous namespace and then edits the public `current` Values. It then
 * checks what the draft derives from them: the `original`/`current` snapshots, the chosen
 * resolution, the `VMConfigurationChanges` from `changes()`, the network change, whether saved
 * state must be discarded, and the per-row edits of shared folders and port forwards. Data-driven
 * tests pass std::function edits as QTest columns, so one row can describe both the stored config
 * and the expected Values.
 */
#include "viewmodels/VMConfigurationDraft.h"

#include "models/VMRecord.h"
#include "support/TestSupport.h"

#include <QTcpServer>
#include <QTest>

#include <functional>

using namespace halvane;

namespace {

using ConfigurationDraftEdit = std::function<void(HalvaneVMConfig &)>;
using ConfigurationDraftValuesEdit = std::function<void(VMConfigurationDraft::Values &)>;

// Builds a record with fixed name, path, 4096 MB of memory and 4 CPUs, so every draft built from
// it starts with cpuCount 4 and memoryMB 4096. The default disk size of 68719476736 bytes is
// exactly 64 GiB, which is why the baseline Values expect diskSizeGB 64.
std::unique_ptr<VMRecord> configurationDraftRecord(VMOSType os, std::optional<DisplayResolution> resolution = {},
                                                   qint64 diskBytes = 68719476736)
{
    VMRecord::Fields fields;
    // A fresh identifier on every call, so no two records built here share an id.
    fields.id = QUuid::createUuid();
    fields.name = QStringLiteral("Draft VM");
    fields.osType = os;
    fields.vmPath = QStringLiteral("/tmp/Draft VM.halvane");
    fields.diskSizeBytes = diskBytes;
    fields.memoryMB = 4096;
    fields.cpuCount = 4;
    fields.displayResolution = resolution;
    return std::make_unique<VMRecord>(fields);
}

// Only the OS is set. Every other field keeps its default, so each test row spells out exactly the
// stored settings it depends on.
HalvaneVMConfig configurationDraftConfig(VMOSType os)
{
    HalvaneVMConfig config;
    config.os = os;
    return config;
}

// Both capability flags are test inputs. The port is fixed so that every draft gets the same host
// value.
VMConfigurationDraft::HostCapabilities configurationDraftHost(bool bridging, bool hostOnly)
{
    VMConfigurationDraft::HostCapabilities host;
    host.isBridgingSupported = bridging;
    host.isHostOnlyAvailable = hostOnly;
    host.mcpServerPort = 59800;
    return host;
}

// Only the two ports are set. Any other field of the rule keeps whatever PortForwardRule's default
// gives it.
PortForwardRule configurationDraftRule(qint64 hostPort, qint64 guestPort)
{
    PortForwardRule rule;
    rule.hostPort = hostPort;
    rule.guestPort = guestPort;
    return rule;
}

// The stored config and the record always share the same OS. The record lives only until this
// function returns, while the returned draft is used afterwards by every caller.
VMConfigurationDraft configurationDraftFor(VMOSType os, const ConfigurationDraftEdit &edit,
                                           VMConfigurationDraft::HostCapabilities host = configurationDraftHost(true, true))
{
    HalvaneVMConfig config = configurationDraftConfig(os);
    // An empty std::function is allowed here, so callers can pass {} for an unedited config.
    if (edit)
        edit(config);
    const auto record = configurationDraftRecord(os);
    return VMConfigurationDraft(*record, config, host);
}

} // namespace

// These metatype declarations let the two std::function aliases be used as QTest data column
// types. Without them, `addColumn` and `QFETCH` would not compile for the edit columns.
Q_DECLARE_METATYPE(ConfigurationDraftEdit)
Q_DECLARE_METATYPE(ConfigurationDraftValuesEdit)

class TestVMConfigurationDraft : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // With no stored config, every value must come from the record or from the draft's own
    // defaults.
    void withoutConfiguration()
    {
        // 68719476736 + 1073741823 = 70866960383 bytes, which is 64 GiB plus (1 GiB − 1). Divided
        // by 1073741824 that is about 64.999, which truncates to 64.
        const auto record = configurationDraftRecord(VMOSType::linux, std::nullopt, 68719476736 + 1073741823);
        const VMConfigurationDraft draft(*record, std::nullopt, configurationDraftHost(true, true));
        // Right after construction nothing has been edited, so `current` must equal the `original`
        // snapshot.
        QCOMPARE(draft.current, draft.original);
        QCOMPARE(draft.current.cpuCount, 4);
        QCOMPARE(draft.current.memoryMB, 4096);
        QCOMPARE(draft.current.diskSizeGB, 64); // one byte short of 65 GiB rounds down
        // With no stored resolution, the display text falls back to 1024 × 768, written with the
        // multiplication sign that the draft also uses when parsing.
        QCOMPARE(draft.current.selectedDisplay, QStringLiteral("1024 \u00d7 768"));
        // Audio output is the only switch on by default. Audio input, clipboard, Rosetta, console,
        // agent, boot, graphics, window-following and nesting all start off.
        QVERIFY(draft.current.audioOutput);
        QVERIFY(!draft.current.audioInput);
        QVERIFY(!draft.current.sharesClipboard);
        QVERIFY(!draft.current.linuxRosetta);
        QVERIFY(!draft.current.serialConsole);
        QVERIFY(!draft.current.guestAgent);
        QVERIFY(!draft.current.secureBoot);
        QVERIFY(!draft.current.graphicsAccelerated);
        QVERIFY(!draft.current.followsWindowSize);
        QVERIFY(!draft.current.nestedVirtualization);
        QCOMPARE(draft.current.networkMode, NetworkConfig::Mode::nat);
        QCOMPARE(draft.current.bridgedInterface, QString());
        QVERIFY(draft.current.portForwards.isEmpty());
        QVERIFY(!draft.graphicsAutoDisabled);
        QVERIFY(draft.pickedBookmarks.isEmpty());
        QCOMPARE(draft.selectedResolution(), (DisplayResolution{1024, 768}));
    }

    // Each row gives the OS, an edit to the stored config and an edit to the baseline expected
    // Values. It also gives the expected graphicsAutoDisabled flag, so one test covers how stored
    // fields map onto Values.
    void build_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<ConfigurationDraftEdit>("edit");
        QTest::addColumn<ConfigurationDraftValuesEdit>("expected");
        QTest::addColumn<bool>("graphicsAutoDisabled");

        // A no-op edit, meaning the expected Values are the plain baseline built in `build`.
        const ConfigurationDraftValuesEdit defaults = [](VMConfigurationDraft::Values &) {};
        // When the config leaves the clipboard unset, Windows drafts turn sharing on, while the
        // Linux row below expects it off.
        QTest::newRow("Windows clipboard on when absent")
            << VMOSType::windows << ConfigurationDraftEdit() << ConfigurationDraftValuesEdit([](auto &v) {
                   v.sharesClipboard = true;
               }) << false;
        QTest::newRow("Linux clipboard off when absent") << VMOSType::linux << ConfigurationDraftEdit() << defaults
                                                         << false;
        QTest::newRow("audio output off when stored off")
            << VMOSType::macOS << ConfigurationDraftEdit([](auto &c) { c.audioOutput = false; })
            << ConfigurationDraftValuesEdit([](auto &v) { v.audioOutput = false; }) << false;
        // Every Linux-specific stored field maps onto its OS-neutral Values field. For example,
        // linuxClipboard becomes sharesClipboard and linuxNestedVirtualization becomes
        // nestedVirtualization.
        QTest::newRow("Linux switches")
            << VMOSType::linux << ConfigurationDraftEdit([](auto &c) {
                   c.linuxClipboard = true;
                   c.serialConsole = true;
                   c.linuxGuestAgent = true;
                   c.linuxSecureBoot = true;
                   c.linuxNestedVirtualization = true;
                   c.linuxRosetta = true;
                   c.audioInput = true;
               })
            << ConfigurationDraftValuesEdit([](auto &v) {
                   v.sharesClipboard = v.serialConsole = v.guestAgent = v.secureBoot = true;
                   v.nestedVirtualization = v.linuxRosetta = v.audioInput = true;
               })
            << false;
        // On Windows only Windows fields are read. The serial console and linux* switches are
        // ignored, windowsClipboard false leaves sharing off, and windowsDynamicResolution becomes
        // followsWindowSize.
        QTest::newRow("Linux-only switches ignored for Windows")
            << VMOSType::windows << ConfigurationDraftEdit([](auto &c) {
                   c.windowsClipboard = false;
                   c.serialConsole = true;
                   c.linuxGuestAgent = true;
                   c.linuxNestedVirtualization = true;
                   c.windowsDynamicResolution = true;
               })
            << ConfigurationDraftValuesEdit([](auto &v) { v.followsWindowSize = true; }) << false;
        // When the stored mode is accelerated, the auto-disabled flag is not reported even though
        // it is stored as true. It surfaces only when the mode is basic, as in the next row.
        QTest::newRow("Windows accelerated graphics")
            << VMOSType::windows << ConfigurationDraftEdit([](auto &c) {
                   c.windowsGraphics = WindowsGraphicsMode::accelerated;
                   c.windowsGraphicsAutoDisabled = true;
               })
            << ConfigurationDraftValuesEdit([](auto &v) {
                   v.sharesClipboard = true;
                   v.graphicsAccelerated = true;
               })
            << false;
        QTest::newRow("Windows graphics switched off automatically")
            << VMOSType::windows << ConfigurationDraftEdit([](auto &c) {
                   c.windowsGraphics = WindowsGraphicsMode::basic;
                   c.windowsGraphicsAutoDisabled = true;
               })
            << ConfigurationDraftValuesEdit([](auto &v) { v.sharesClipboard = true; }) << true;
        // A bridged mode whose interface is only whitespace loads as NAT with an empty interface,
        // matching the untouched baseline.
        QTest::newRow("bridged with a blank interface loads as NAT")
            << VMOSType::linux << ConfigurationDraftEdit([](auto &c) {
                   c.network = NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral("  ")};
               })
            << defaults << false;
        QTest::newRow("bridged to an interface")
            << VMOSType::linux << ConfigurationDraftEdit([](auto &c) {
                   c.network = NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral("eth0")};
               })
            << ConfigurationDraftValuesEdit([](auto &v) {
                   v.networkMode = NetworkConfig::Mode::bridged;
                   v.bridgedInterface = QStringLiteral("eth0");
               })
            << false;
        // Isolated mode drops any stored interface, so bridgedInterface stays empty.
        QTest::newRow("isolated keeps no interface")
            << VMOSType::linux << ConfigurationDraftEdit([](auto &c) {
                   c.network = NetworkConfig{NetworkConfig::Mode::isolated, QStringLiteral("eth0")};
               })
            << ConfigurationDraftValuesEdit([](auto &v) { v.networkMode = NetworkConfig::Mode::isolated; })
            << false;
        // A stored forward appears unchanged in Values. The expected list is built by the same
        // helper, so it compares equal.
        QTest::newRow("port forwards")
            << VMOSType::linux << ConfigurationDraftEdit([](auto &c) {
                   c.portForwards = QList<PortForwardRule>{configurationDraftRule(2222, 22)};
               })
            << ConfigurationDraftValuesEdit([](auto &v) { v.portForwards = {configurationDraftRule(2222, 22)}; })
            << false;
    }

    // Both `original` and `current` must equal the expected Values, because construction alone
    // must never leave a pending edit.
    void build()
    {
        QFETCH(VMOSType, os);
        QFETCH(ConfigurationDraftEdit, edit);
        QFETCH(ConfigurationDraftValuesEdit, expected);
        QFETCH(bool, graphicsAutoDisabled);

        const VMConfigurationDraft draft = configurationDraftFor(os, edit);
        // The baseline mirrors the helper record: 4 CPUs, 4096 MB, 64 GiB disk and no stored
        // resolution. The row's edit is then applied on top of it.
        VMConfigurationDraft::Values want;
        want.cpuCount = 4;
        want.memoryMB = 4096;
        want.diskSizeGB = 64;
        want.selectedDisplay = QStringLiteral("1024 \u00d7 768");
        expected(want);
        QCOMPARE(draft.original, want);
        QCOMPARE(draft.current, want);
        QCOMPARE(draft.graphicsAutoDisabled, graphicsAutoDisabled);
    }

    // A picked value of QString() means the display text is left as the constructor set it.
    // Otherwise the text is overwritten before the resolution is read.
    void selectedResolution_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<std::optional<DisplayResolution>>("stored");
        QTest::addColumn<QString>("picked"); // empty: left alone
        QTest::addColumn<DisplayResolution>("expected");

        using R = DisplayResolution;
        // On Linux a stored resolution outside the choice list is kept as the selection when the
        // text is untouched.
        QTest::newRow("Linux off-list resolution kept") << VMOSType::linux << std::optional<R>(R{1280, 800})
                                                        << QString() << R{1280, 800};
        QTest::newRow("Linux picks a choice") << VMOSType::linux << std::optional<R>(R{1280, 800})
                                              << QStringLiteral("3840 \u00d7 2160") << R{3840, 2160};
        QTest::newRow("no resolution stored") << VMOSType::macOS << std::optional<R>() << QString() << R{1024, 768};
        // On Windows 1280 × 800 is one of the offered choices, so picking it overrides the stored
        // 1920 × 1080.
        QTest::newRow("Windows 1280 x 800 is a choice") << VMOSType::windows << std::optional<R>(R{1920, 1080})
                                                       << QStringLiteral("1280 \u00d7 800") << R{1280, 800};
        // With nothing stored, this row expects 1024 × 768, the same value the no-resolution row
        // yields.
        QTest::newRow("Windows has no 1024 x 768") << VMOSType::windows << std::optional<R>()
                                                  << QStringLiteral("1024 \u00d7 768") << R{1024, 768};
        // Text that names no known choice falls back to the stored 2560 × 1600 instead of being
        // parsed.
        QTest::newRow("Windows unknown text falls back to stored")
            << VMOSType::windows << std::optional<R>(R{2560, 1600}) << QStringLiteral("2880 \u00d7 1800")
            << R{2560, 1600};
    }

    // The selected resolution and the resolution carried in `changes()` must agree for every row.
    void selectedResolution()
    {
        QFETCH(VMOSType, os);
        QFETCH(std::optional<DisplayResolution>, stored);
        QFETCH(QString, picked);
        QFETCH(DisplayResolution, expected);

        const auto record = configurationDraftRecord(os, stored);
        VMConfigurationDraft draft(*record, std::nullopt, configurationDraftHost(true, true));
        if (!picked.isEmpty())
            draft.current.selectedDisplay = picked;
        QCOMPARE(draft.selectedResolution(), expected);
        QCOMPARE(draft.changes().displayResolution, expected);
    }

    // An expected value of std::nullopt means the draft reports no network change, so the stored
    // network is kept as it is.
    void networkChange_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<std::optional<NetworkConfig>>("stored");
        QTest::addColumn<NetworkConfig::Mode>("mode");
        QTest::addColumn<QString>("interface");
        QTest::addColumn<bool>("bridging");
        QTest::addColumn<bool>("hostOnly");
        QTest::addColumn<std::optional<NetworkConfig>>("expected");

        using M = NetworkConfig::Mode;
        using N = std::optional<NetworkConfig>;
        // Named configurations shared by the rows below. Only bridged mode carries an interface
        // name.
        const N none;
        const N nat = NetworkConfig{M::nat, std::nullopt};
        const N bridgedEth0 = NetworkConfig{M::bridged, QStringLiteral("eth0")};
        const N isolated = NetworkConfig{M::isolated, std::nullopt};
        const N hostOnly = NetworkConfig{M::hostOnly, std::nullopt};
        const QString eth0 = QStringLiteral("eth0");

        QTest::newRow("nat unchanged") << VMOSType::linux << none << M::nat << QString() << true << true << none;
        // A stored bridged entry with a blank interface already loads as NAT, so leaving NAT
        // selected reports nothing.
        QTest::newRow("blank bridged left alone")
            << VMOSType::linux << N(NetworkConfig{M::bridged, QStringLiteral(" ")}) << M::nat << QString() << true
            << true << none;
        // Same mode and same interface as stored gives no change. Changing only the interface to
        // eth1 below produces a full bridged entry.
        QTest::newRow("bridged unchanged") << VMOSType::linux << bridgedEth0 << M::bridged << eth0 << true << true
                                           << none;
        QTest::newRow("bridged to another interface")
            << VMOSType::linux << bridgedEth0 << M::bridged << QStringLiteral("eth1") << true << true
            << N(NetworkConfig{M::bridged, QStringLiteral("eth1")});
        QTest::newRow("Linux nat to bridged") << VMOSType::linux << none << M::bridged << eth0 << true << true
                                              << bridgedEth0;
        // Bridged with no interface cannot be stored, so the change written is plain NAT.
        QTest::newRow("Linux bridged without interface stores nat")
            << VMOSType::linux << none << M::bridged << QString() << true << true << nat;
        // Without host bridging support, a bridged choice is also stored as NAT.
        QTest::newRow("Linux bridged without support stores nat")
            << VMOSType::linux << none << M::bridged << eth0 << false << false << nat;
        // Windows stores NAT for a bridged choice even when the host supports bridging.
        QTest::newRow("Windows bridged stores nat") << VMOSType::windows << none << M::bridged << eth0 << true
                                                    << true << nat;
        // Going back from a stored bridged entry to NAT is an explicit change, and the typed
        // interface is dropped.
        QTest::newRow("bridged back to nat") << VMOSType::macOS << bridgedEth0 << M::nat << eth0 << true << true
                                             << nat;
        // macOS refuses isolated mode, so the stored network is kept and no change is reported.
        QTest::newRow("macOS isolated refused") << VMOSType::macOS << none << M::isolated << QString() << true
                                                << true << none;
        QTest::newRow("Linux isolated") << VMOSType::linux << none << M::isolated << QString() << true << true
                                        << isolated;
        // Windows isolated is accepted even with both host capabilities off.
        QTest::newRow("Windows isolated") << VMOSType::windows << none << M::isolated << QString() << false
                                          << false << isolated;
        QTest::newRow("Linux host-only") << VMOSType::linux << none << M::hostOnly << QString() << true << true
                                         << hostOnly;
        // Unlike bridged, an unavailable host-only choice does not fall back to NAT. It reports no
        // change and keeps the stored network.
        QTest::newRow("Linux host-only unavailable keeps stored")
            << VMOSType::linux << none << M::hostOnly << QString() << true << false << none;
        QTest::newRow("Windows host-only keeps stored")
            << VMOSType::windows << none << M::hostOnly << QString() << true << true << none;
    }

    // The stored network is injected into the config, and the row's mode and interface are then
    // written straight into `current`, as the UI would.
    void networkChange()
    {
        QFETCH(VMOSType, os);
        QFETCH(std::optional<NetworkConfig>, stored);
        QFETCH(NetworkConfig::Mode, mode);
        QFETCH(QString, interface);
        QFETCH(bool, bridging);
        QFETCH(bool, hostOnly);
        QFETCH(std::optional<NetworkConfig>, expected);

        VMConfigurationDraft draft = configurationDraftFor(
            os, [&stored](HalvaneVMConfig &c) { c.network = stored; }, configurationDraftHost(bridging, hostOnly));
        draft.current.networkMode = mode;
        draft.current.bridgedInterface = interface;
        QCOMPARE(draft.networkChange(), expected);
        // `changes()` must carry the same network result as `networkChange()`.
        QCOMPARE(draft.changes().network, expected);
    }

    // expectedOptionals holds only the optional fields that should be set. The `changes` test
    // fills in the fields that are always present. invalidatesState is the expected
    // `hasStateInvalidatingChange()`.
    void changes_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<ConfigurationDraftValuesEdit>("edit");
        QTest::addColumn<VMConfigurationChanges>("expectedOptionals");
        QTest::addColumn<bool>("invalidatesState");

        // For Linux, the baseline changes always carry linuxRosetta, false when untouched. Other
        // OSes leave it unset.
        auto base = [](VMOSType os) {
            VMConfigurationChanges c;
            if (os == VMOSType::linux)
                c.linuxRosetta = false;
            return c;
        };
        // Copies a baseline and applies an edit to the copy, so rows can extend `base` without
        // sharing state.
        auto with = [](VMConfigurationChanges c, const std::function<void(VMConfigurationChanges &)> &f) {
            f(c);
            return c;
        };
        const ConfigurationDraftValuesEdit nothing = [](auto &) {};

        QTest::newRow("Linux untouched carries Rosetta") << VMOSType::linux << nothing << base(VMOSType::linux)
                                                         << false;
        QTest::newRow("macOS untouched") << VMOSType::macOS << nothing << base(VMOSType::macOS) << false;
        QTest::newRow("Windows untouched") << VMOSType::windows << nothing << base(VMOSType::windows) << false;
        // Resources, display, images, USB storage, folders and Rosetta must all leave saved state
        // valid. Only Rosetta shows up among the optional fields here, since the test copies the
        // other values from `current`.
        QTest::newRow("resources, display, folders and Rosetta keep state")
            << VMOSType::linux << ConfigurationDraftValuesEdit([](auto &v) {
                   v.cpuCount = 8;
                   v.memoryMB = 8192;
                   v.diskSizeGB = 128;
                   v.selectedDisplay = QStringLiteral("1920 \u00d7 1080");
                   v.linuxRosetta = true;
                   v.mountedImages = {QStringLiteral("/tmp/a.iso")};
                   v.usbStorageDevices = {QStringLiteral("/tmp/b.img")};
                   v.sharedFolders = {SharedFolder{QUuid::createUuid(), QStringLiteral("/srv"), QStringLiteral("srv"), false}};
               })
            << with(base(VMOSType::linux), [](auto &c) { c.linuxRosetta = true; }) << false;
        // Guest agent, secure boot, serial console, nesting and clipboard map to their linux*
        // fields, and any of them invalidates saved state.
        QTest::newRow("Linux device switches")
            << VMOSType::linux << ConfigurationDraftValuesEdit([](auto &v) {
                   v.guestAgent = true;
                   v.secureBoot = true;
                   v.serialConsole = true;
                   v.nestedVirtualization = true;
                   v.sharesClipboard = true;
               })
            << with(base(VMOSType::linux), [](auto &c) {
                   c.linuxGuestAgent = true;
                   c.linuxSecureBoot = true;
                   c.serialConsole = true;
                   c.linuxNestedVirtualization = true;
                   c.linuxClipboard = true;
               })
            << true;
        QTest::newRow("Linux nested virtualization alone")
            << VMOSType::linux << ConfigurationDraftValuesEdit([](auto &v) { v.nestedVirtualization = true; })
            << with(base(VMOSType::linux), [](auto &c) { c.linuxNestedVirtualization = true; }) << true;
        // Linux and Windows switches set on a macOS draft are dropped from the changes and do not
        // invalidate state.
        QTest::newRow("Linux switches on a macOS draft are dropped")
            << VMOSType::macOS << ConfigurationDraftValuesEdit([](auto &v) {
                   v.guestAgent = true;
                   v.serialConsole = true;
                   v.linuxRosetta = true;
                   v.graphicsAccelerated = true;
                   v.followsWindowSize = true;
               })
            << base(VMOSType::macOS) << false;
        // Clipboard sharing on macOS adds no field to the changes, yet it still counts as
        // state-invalidating.
        QTest::newRow("macOS clipboard has no field but discards state")
            << VMOSType::macOS << ConfigurationDraftValuesEdit([](auto &v) { v.sharesClipboard = true; })
            << base(VMOSType::macOS) << true;
        // Accelerated graphics maps to WindowsGraphicsMode::accelerated and invalidates state.
        // Compare the next row, where window-following alone does not.
        QTest::newRow("Windows graphics and window size")
            << VMOSType::windows << ConfigurationDraftValuesEdit([](auto &v) {
                   v.graphicsAccelerated = true;
                   v.followsWindowSize = true;
               })
            << with(base(VMOSType::windows), [](auto &c) {
                   c.windowsGraphics = WindowsGraphicsMode::accelerated;
                   c.windowsDynamicResolution = true;
               })
            << true;
        QTest::newRow("window size alone keeps state")
            << VMOSType::windows << ConfigurationDraftValuesEdit([](auto &v) { v.followsWindowSize = true; })
            << with(base(VMOSType::windows), [](auto &c) { c.windowsDynamicResolution = true; }) << false;
        // Audio fields are written for any OS, and changing either one invalidates saved state.
        QTest::newRow("audio on any OS")
            << VMOSType::macOS << ConfigurationDraftValuesEdit([](auto &v) {
                   v.audioInput = true;
                   v.audioOutput = false;
               })
            << with(base(VMOSType::macOS), [](auto &c) {
                   c.audioInput = true;
                   c.audioOutput = false;
               })
            << true;
        // The changes carry the whole forward list in order, the stored 2222 rule first, and
        // adding a forward keeps state.
        QTest::newRow("new port forward keeps state")
            << VMOSType::linux << ConfigurationDraftValuesEdit([](auto &v) {
                   v.portForwards.append(configurationDraftRule(8080, 80));
               })
            << with(base(VMOSType::linux), [](auto &c) {
                   c.portForwards = QList<PortForwardRule>{configurationDraftRule(2222, 22),
                                                           configurationDraftRule(8080, 80)};
               })
            << false;
        // Replacing the list with freshly built rules with the same ports is expected to leave
        // portForwards unset.
        QTest::newRow("same ports under new identifiers is no change")
            << VMOSType::linux << ConfigurationDraftValuesEdit([](auto &v) {
                   v.portForwards = {configurationDraftRule(2222, 22)};
               })
            << base(VMOSType::linux) << false;
        // A new network mode both produces a network entry and invalidates saved state.
        QTest::newRow("network mode discards state")
            << VMOSType::linux << ConfigurationDraftValuesEdit([](auto &v) {
                   v.networkMode = NetworkConfig::Mode::isolated;
               })
            << with(base(VMOSType::linux),
                    [](auto &c) { c.network = NetworkConfig{NetworkConfig::Mode::isolated, std::nullopt}; })
            << true;
    }

    // The stored config always holds one 2222 → 22 forward, so rows that edit forwards start from
    // it.
    void changes()
    {
        QFETCH(VMOSType, os);
        QFETCH(ConfigurationDraftValuesEdit, edit);
        QFETCH(VMConfigurationChanges, expectedOptionals);
        QFETCH(bool, invalidatesState);

        VMConfigurationDraft draft = configurationDraftFor(os, [](HalvaneVMConfig &c) {
            c.portForwards = QList<PortForwardRule>{configurationDraftRule(2222, 22)};
        });
        // Rows edit `current` directly, the same way the UI binds to it.
        edit(draft.current);
        const VMConfigurationChanges changes = draft.changes();

        VMConfigurationChanges expected = expectedOptionals;
        // These fields are always present in the changes, so they are copied from `current`. The
        // resolution is taken from the result itself, because `selectedResolution` covers it.
        expected.cpuCount = draft.current.cpuCount;
        expected.memoryMB = draft.current.memoryMB;
        expected.diskSizeGB = draft.current.diskSizeGB;
        expected.displayResolution = changes.displayResolution;
        expected.sharedFolders = draft.current.sharedFolders;
        expected.mountedImages = draft.current.mountedImages;
        expected.usbStorageDevices = draft.current.usbStorageDevices;
        QCOMPARE(changes, expected);
        QCOMPARE(draft.hasStateInvalidatingChange(), invalidatesState);
    }

    // Swapping two rules with identical contents is still a change, and the emitted list keeps the
    // new order, so 8080 comes first.
    void reorderedPortForwardsAreAChange()
    {
        VMConfigurationDraft draft = configurationDraftFor(VMOSType::linux, [](HalvaneVMConfig &c) {
            c.portForwards = QList<PortForwardRule>{configurationDraftRule(2222, 22), configurationDraftRule(8080, 80)};
        });
        std::swap(draft.current.portForwards[0], draft.current.portForwards[1]);
        QVERIFY(draft.changes().portForwards.has_value());
        QCOMPARE(draft.changes().portForwards->first().hostPort, 8080);
    }

    // Changing the interface invalidates state only while the draft is in bridged mode. On a NAT
    // draft the same edit is inert.
    void bridgedInterfaceChangeDiscardsStateOnlyWhenBridged()
    {
        VMConfigurationDraft draft = configurationDraftFor(VMOSType::linux, [](HalvaneVMConfig &c) {
            c.network = NetworkConfig{NetworkConfig::Mode::bridged, QStringLiteral("eth0")};
        });
        draft.current.bridgedInterface = QStringLiteral("eth1");
        QVERIFY(draft.hasStateInvalidatingChange());

        VMConfigurationDraft natDraft = configurationDraftFor(VMOSType::linux, {});
        natDraft.current.bridgedInterface = QStringLiteral("eth1");
        QVERIFY(!natDraft.hasStateInvalidatingChange());
    }

    // Isolated mode makes forwards inactive on Linux and macOS but not on Windows, and bridged
    // mode keeps them active.
    void portForwardsInactive_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<NetworkConfig::Mode>("mode");
        QTest::addColumn<bool>("inactive");
        QTest::newRow("Linux isolated") << VMOSType::linux << NetworkConfig::Mode::isolated << true;
        QTest::newRow("macOS isolated") << VMOSType::macOS << NetworkConfig::Mode::isolated << true;
        QTest::newRow("Windows isolated") << VMOSType::windows << NetworkConfig::Mode::isolated << false;
        QTest::newRow("Linux bridged") << VMOSType::linux << NetworkConfig::Mode::bridged << false;
    }

    void portForwardsInactive()
    {
        QFETCH(VMOSType, os);
        QFETCH(NetworkConfig::Mode, mode);
        QFETCH(bool, inactive);
        VMConfigurationDraft draft = configurationDraftFor(os, {});
        draft.current.networkMode = mode;
        QCOMPARE(draft.portForwardsInactive(), inactive);
    }

    // Checks which new forwards use a host port that is already busy, passing the real free-port
    // probe as the predicate.
    void occupiedForwardPortsSkipSavedPorts()
    {
        // Two real listeners on loopback: one stands for the saved forward the VM itself holds,
        // the other for a program already using the port of a new forward.
        QTcpServer savedHolder;
        QTcpServer otherProgram;
        QVERIFY(savedHolder.listen(QHostAddress::LocalHost, 0));
        QVERIFY(otherProgram.listen(QHostAddress::LocalHost, 0));
        // Listening on port 0 lets the OS choose two distinct free ports, so the test never
        // depends on a fixed number.
        const qint64 savedPort = savedHolder.serverPort();
        const qint64 takenPort = otherProgram.serverPort();

        // The saved forward uses savedPort. Its port is busy only because this test holds it, and
        // it must still not be reported.
        VMConfigurationDraft draft = configurationDraftFor(VMOSType::linux, [savedPort](HalvaneVMConfig &c) {
            c.portForwards = QList<PortForwardRule>{configurationDraftRule(savedPort, 22)};
        });
        draft.current.portForwards.append(configurationDraftRule(takenPort, 80));
        // A host port of 0 is skipped. takenPort appears twice, once for each rule that uses it,
        // with no deduplication.
        draft.current.portForwards.append(configurationDraftRule(0, 81));
        draft.current.portForwards.append(configurationDraftRule(takenPort, 82));
        QCOMPARE(draft.occupiedForwardPorts(PortForwardRules::isHostPortFree), (QList<qint64>{takenPort, takenPort}));

        // Once the other program's listener closes, no rule reports a busy port. The saved port
        // stays excluded even though savedHolder still listens.
        otherProgram.close();
        QCOMPARE(draft.occupiedForwardPorts(PortForwardRules::isHostPortFree), QList<qint64>());
    }

    // `networkModeDidChange` fills the bridged interface from the given name only in bridged mode,
    // and only when the interface is empty.
    void networkModeDidChange()
    {
        VMConfigurationDraft draft = configurationDraftFor(VMOSType::linux, {});
        // In NAT mode the suggested interface is ignored.
        draft.networkModeDidChange(QStringLiteral("eth0"));
        QCOMPARE(draft.current.bridgedInterface, QString()); // still NAT

        draft.current.networkMode = NetworkConfig::Mode::bridged;
        // std::nullopt leaves the empty interface empty.
        draft.networkModeDidChange(std::nullopt);
        QCOMPARE(draft.current.bridgedInterface, QString());
        draft.networkModeDidChange(QStringLiteral("eth0"));
        QCOMPARE(draft.current.bridgedInterface, QStringLiteral("eth0"));
        // An interface that is already set is not overwritten by a later suggestion.
        draft.networkModeDidChange(QStringLiteral("eth1"));
        QCOMPARE(draft.current.bridgedInterface, QStringLiteral("eth0"));
    }

    // New rows start with an empty mount point on Windows and with "Shared" elsewhere. After a
    // directory is chosen, Windows derives the name from the path's last component.
    void sharedFolderRows_data()
    {
        QTest::addColumn<VMOSType>("os");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("newRowMountPoint");
        QTest::addColumn<QString>("mountPointAfterChoice");
        QTest::newRow("Windows folder name") << VMOSType::windows << QStringLiteral("/home/me/Projects") << QString()
                                             << QStringLiteral("Projects");
        // A reserved device name such as "con" falls back to "Shared", and a trailing slash is
        // ignored when taking the last component.
        QTest::newRow("Windows reserved name") << VMOSType::windows << QStringLiteral("/home/me/con") << QString()
                                               << QStringLiteral("Shared");
        QTest::newRow("Windows trailing slash") << VMOSType::windows << QStringLiteral("/srv/data/") << QString()
                                                << QStringLiteral("data");
        QTest::newRow("Linux keeps its mount point") << VMOSType::linux << QStringLiteral("/home/me/Projects")
                                                     << QStringLiteral("Shared") << QStringLiteral("Shared");
        QTest::newRow("macOS keeps its mount point") << VMOSType::macOS << QStringLiteral("/Users/me/con")
                                                     << QStringLiteral("Shared") << QStringLiteral("Shared");
    }

    // Rows are addressed by id. Choosing a directory or removing a row with an unknown id must do
    // nothing, and an edit must touch only the matching row.
    void sharedFolderRows()
    {
        QFETCH(VMOSType, os);
        QFETCH(QString, path);
        QFETCH(QString, newRowMountPoint);
        QFETCH(QString, mountPointAfterChoice);

        VMConfigurationDraft draft = configurationDraftFor(os, {});
        draft.addSharedFolder();
        draft.addSharedFolder();
        // Two added rows get distinct, non-null ids, empty paths and read-write access.
        QCOMPARE(draft.current.sharedFolders.size(), 2);
        const SharedFolder first = draft.current.sharedFolders.at(0);
        QVERIFY(!first.id.isNull());
        QVERIFY(first.id != draft.current.sharedFolders.at(1).id);
        QCOMPARE(first.localPath, QString());
        QCOMPARE(first.mountPoint, newRowMountPoint);
        QVERIFY(!first.readOnly);

        draft.chooseSharedFolderDirectory(first.id, path);
        QCOMPARE(draft.current.sharedFolders.at(0).localPath, path);
        QCOMPARE(draft.current.sharedFolders.at(0).mountPoint, mountPointAfterChoice);
        QCOMPARE(draft.current.sharedFolders.at(1).localPath, QString());

        draft.chooseSharedFolderDirectory(QUuid::createUuid(), QStringLiteral("/elsewhere"));
        draft.removeSharedFolder(QUuid::createUuid());
        QCOMPARE(draft.current.sharedFolders.size(), 2);
        draft.removeSharedFolder(first.id);
        QCOMPARE(draft.current.sharedFolders.size(), 1);
        QVERIFY(draft.current.sharedFolders.at(0).id != first.id);
    }

    // A mount point typed by the user before a directory is chosen is kept, not replaced by the
    // derived folder name.
    void windowsNameTypedIsKept()
    {
        VMConfigurationDraft draft = configurationDraftFor(VMOSType::windows, {});
        draft.addSharedFolder();
        const QUuid id = draft.current.sharedFolders.at(0).id;
        draft.current.sharedFolders[0].mountPoint = QStringLiteral("Work");
        draft.chooseSharedFolderDirectory(id, QStringLiteral("/home/me/Projects"));
        QCOMPARE(draft.current.sharedFolders.at(0).mountPoint, QStringLiteral("Work"));
    }

    // Removing the middle rule must keep the others in their original order, and an unknown id
    // removes nothing.
    void removePortForwardKeepsOrder()
    {
        VMConfigurationDraft draft = configurationDraftFor(VMOSType::linux, {});
        draft.current.portForwards = {configurationDraftRule(1, 1), configurationDraftRule(2, 2),
                                      configurationDraftRule(3, 3)};
        draft.removePortForward(QUuid::createUuid());
        QCOMPARE(draft.current.portForwards.size(), 3);
        draft.removePortForward(draft.current.portForwards.at(1).id);
        QCOMPARE(draft.current.portForwards.size(), 2);
        QCOMPARE(draft.current.portForwards.at(0).hostPort, 1);
        QCOMPARE(draft.current.portForwards.at(1).hostPort, 3);
    }
};

HALVANE_TEST_MAIN(TestVMConfigurationDraft)
#include "tst_vmconfigurationdraft.moc"
