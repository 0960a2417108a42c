// Whether the host-only mode is offered, read from a host laid out in a temporary folder: the
// bridge in sysfs, the bridge helper with or without its setuid bit, and the helper's ACL.

#include "engine/network/HostOnlyNetwork.h"
#include "engine/qemu/VZQEMUHostAccess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace halvane;

namespace {

// The three texts the reason can contain. The "nothing" row expects them in this order: bridge,
// helper, ACL.
const QString hostOnlyNoBridge = QStringLiteral(
    "There is no bridge \u201chalvane0\u201d on this computer: an administrator creates it once, without an "
    "uplink, with a DHCP server such as dnsmasq on it.");
const QString hostOnlyNoHelper =
    QStringLiteral("QEMU\u2019s bridge helper (/usr/lib/qemu/qemu-bridge-helper) is not installed setuid root.");
const QString hostOnlyNotAllowed =
    QStringLiteral("/etc/qemu/bridge.conf does not allow the bridge (it needs the line \u201callow halvane0\u201d).");

// True only when the file opened and every byte was written; a short write counts as failure.
bool hostOnlyWrite(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

class TestHostOnlyNetwork : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row sets whether the halvane0 bridge exists, whether the helper has the setuid bit, and
    // the ACL text (empty means no bridge.conf). It then lists the texts the reason must contain.
    // A later "deny halvane0" overrides "allow all". An unrecognised line makes the whole ACL
    // count as not allowing the bridge.
    void availability_data()
    {
        QTest::addColumn<bool>("bridge");
        QTest::addColumn<bool>("setuid");
        QTest::addColumn<QByteArray>("acl");
        QTest::addColumn<QStringList>("missing");
        const QByteArray allows = "# bridges for guests\nallow halvane0\n";
        QTest::newRow("all set up") << true << true << allows << QStringList();
        QTest::newRow("allow all") << true << true << QByteArray("allow all\n") << QStringList();
        QTest::newRow("no bridge") << false << true << allows << QStringList{hostOnlyNoBridge};
        QTest::newRow("helper not setuid") << true << false << allows << QStringList{hostOnlyNoHelper};
        QTest::newRow("ACL names another bridge") << true << true << QByteArray("allow br0\n")
                                                  << QStringList{hostOnlyNotAllowed};
        QTest::newRow("ACL denies it") << true << true << QByteArray("allow all\ndeny halvane0\n")
                                       << QStringList{hostOnlyNotAllowed};
        QTest::newRow("ACL line the helper refuses") << true << true << QByteArray("allow halvane0\nbogus\n")
                                                     << QStringList{hostOnlyNotAllowed};
        QTest::newRow("no ACL file") << true << true << QByteArray() << QStringList{hostOnlyNotAllowed};
        QTest::newRow("nothing") << false << false << QByteArray()
                                 << QStringList{hostOnlyNoBridge, hostOnlyNoHelper, hostOnlyNotAllowed};
    }

    void availability()
    {
        QFETCH(bool, bridge);
        QFETCH(bool, setuid);
        QFETCH(QByteArray, acl);
        QFETCH(QStringList, missing);
        // The helper counts only when root owns it: a file made by another user cannot be that.
        if (setuid && ::geteuid() != 0)
            QSKIP("a setuid-root helper can only be laid out by root");
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QDir dir(root.path());
        // eth0 exists in every row. halvane0 is laid out with a bridge subfolder, the way sysfs
        // shows a bridge.
        QVERIFY(dir.mkpath(QStringLiteral("sys/class/net/eth0")));
        if (bridge)
            QVERIFY(dir.mkpath(QStringLiteral("sys/class/net/halvane0/bridge")));
        const QString helper = dir.filePath(QStringLiteral("qemu-bridge-helper"));
        QVERIFY(hostOnlyWrite(helper, "#!/bin/sh\n"));
        // 04755 is the setuid bit plus rwxr-xr-x; 0755 is the same without setuid.
        QCOMPARE(::chmod(QFile::encodeName(helper).constData(), setuid ? 04755 : 0755), 0);
        const QString aclPath = dir.filePath(QStringLiteral("bridge.conf"));
        // Skipped for an empty acl, which gives the "no ACL file" case.
        if (!acl.isEmpty())
            QVERIFY(hostOnlyWrite(aclPath, acl));

        // A desktop user's process: the helper is of use only through its setuid bit.
        const VZQEMUHostAccess host =
            VZQEMUHostAccess::probe(helper, aclPath, dir.filePath(QStringLiteral("sys/class/net")), 1000u);
        const std::optional<QString> reason = HostOnlyNetwork::unavailableReason(host);
        if (missing.isEmpty()) {
            QCOMPARE(reason, std::nullopt);
            return;
        }
        QVERIFY(reason);
        // The reason is a fixed lead sentence followed by each missing text, joined by single
        // spaces.
        QCOMPARE(*reason, QStringLiteral("Host-only networking is not set up on this computer. ") + missing.join(u' '));
    }

    // Unlike the "helper not setuid" row, user id 0 needs no setuid bit, so a 0755 helper with an
    // allowing ACL gives no reason. This test needs no root, since any user can chmod their own
    // file to 0755. The net folder sits directly at "net", because probe takes that path as given.
    void rootNeedsNoSetuidBit()
    {
        QTemporaryDir root;
        const QDir dir(root.path());
        QVERIFY(dir.mkpath(QStringLiteral("net/halvane0/bridge")));
        const QString helper = dir.filePath(QStringLiteral("qemu-bridge-helper"));
        QVERIFY(hostOnlyWrite(helper, "#!/bin/sh\n"));
        QCOMPARE(::chmod(QFile::encodeName(helper).constData(), 0755), 0);
        QVERIFY(hostOnlyWrite(dir.filePath(QStringLiteral("bridge.conf")), "allow halvane0\n"));
        const VZQEMUHostAccess host = VZQEMUHostAccess::probe(helper, dir.filePath(QStringLiteral("bridge.conf")),
                                                              dir.filePath(QStringLiteral("net")), 0u);
        QCOMPARE(HostOnlyNetwork::unavailableReason(host), std::nullopt);
    }
};

HALVANE_TEST_MAIN(TestHostOnlyNetwork)
#include "tst_hostonlynetwork.moc"
