/*
 * Wraps the real qcow2 chain tool so a test can log every call and make one chosen call throw. It
 * also builds bundles whose live disk and snapshots are real qcow2 images. Snapshots are named by
 * single letters mapped to fixed identifiers, so tests can write shapes such as "A<B<live" and
 * parent maps such as "B:-,C:R". Each new bundle gets a fresh tool and store, and buildShape
 * empties the call log when it ends.
 */
#include "support/SnapshotChainFixture.h"

#include "engine/qemu/QEMUImageTool.h"
#include "models/HalvaneError.h"
#include "support/DiskTools.h"

#include <QDir>
#include <QDirIterator>
#include <QTest>

namespace halvane::test {

using Node = SnapshotChainStore::Node;

ScriptedChainTool::ScriptedChainTool() : m_real(QEMUImageTool::DebianImageTool) {}

void ScriptedChainTool::step(const char *operation) const
{
    calls.append(QString::fromLatin1(operation));
    // The call is logged before the check, so the count includes it: with failAt("commit", 2) the
    // second commit throws, and later commits run normally because the count has passed 2.
    if (failOperation == QLatin1String(operation) && calls.count(failOperation) == failOnCall)
        throw HalvaneError::vmSnapshotFailed(QStringLiteral("injected"));
}

QUuid idOf(QChar letter)
{
    // Letters not in the map give a null QUuid from value().
    static const QMap<QChar, QUuid> ids{
        {u'R', QUuid::fromString(QStringLiteral("10000000-0000-4000-8000-00000000000a"))},
        {u'A', QUuid::fromString(QStringLiteral("20000000-0000-4000-8000-00000000000b"))},
        {u'B', QUuid::fromString(QStringLiteral("30000000-0000-4000-8000-00000000000c"))},
        {u'C', QUuid::fromString(QStringLiteral("40000000-0000-4000-8000-00000000000d"))},
        {u'N', QUuid::fromString(QStringLiteral("50000000-0000-4000-8000-00000000000e"))},
    };
    return ids.value(letter);
}

QString idText(QChar letter)
{
    return SnapshotChainStore::idText(idOf(letter));
}

Node nodeOf(const QString &name)
{
    // Only the first character of a snapshot name is used; any name other than "live" becomes a
    // snapshot node.
    return name == QLatin1String("live") ? Node::live() : Node::snapshot(idOf(name.at(0)));
}

SnapshotChainStore::ParentMap parentMap(const QString &text)
{
    SnapshotChainStore::ParentMap map;
    for (const QString &entry : text.split(u',', Qt::SkipEmptyParts)) {
        // Each entry is "child:parent", so index 0 holds the child and index 2 the parent; "-"
        // marks a root, so "B:-" maps B to nullopt.
        const QChar parent = entry.at(2);
        map.insert(idOf(entry.at(0)), parent == u'-' ? std::nullopt : std::optional(idOf(parent)));
    }
    return map;
}

QStringList listing(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // Paths are relative to root so listings from different temporary folders compare equal;
        // folders get a trailing "/" so an empty one still shows.
        const QString relative = QDir(root).relativeFilePath(it.filePath());
        entries.append(it.fileInfo().isDir() ? relative + u'/' : relative);
    }
    entries.sort();
    return entries;
}

VMBundle ChainFixture::newBundle()
{
    const QString path = m_dir.filePath(QStringLiteral("vm%1.halvane").arg(++m_bundles));
    QDir().mkpath(path);
    const VMBundle bundle(path);
    const QString live = bundle.filePath(QStringLiteral("disk.qcow2"));
    // A 4 MiB disk with pattern 0x10 over its first MiB; a failure only warns, so it surfaces
    // later as failed content checks.
    if (!test::qcow2::create(live, 4 << 20).isEmpty() || !test::qcow2::write(live, 0x10, 0, 1 << 20).isEmpty())
        qWarning("could not make the live disk");
    // A fresh tool and store per bundle keep call logs and injected failures from one bundle out
    // of the next.
    m_tool = std::make_shared<ScriptedChainTool>();
    m_store.emplace(m_tool);
    return bundle;
}

void ChainFixture::touchLive(const VMBundle &bundle)
{
    // The pattern is shared by all fixtures in the process and stays in 1..0xf0: from 0x20 it
    // becomes (0x27 % 0xf0) + 1 = 0x28, written at (0x28 % 4) MiB + 512 KiB = 512 KiB for 256 KiB.
    // The largest offset, 3 MiB + 512 KiB, still ends inside the 4 MiB disk.
    static int pattern = 0x20;
    pattern = (pattern + 7) % 0xf0 + 1;
    QCOMPARE(test::qcow2::write(bundle.filePath(QStringLiteral("disk.qcow2")), pattern,
                                quint64(pattern % 4) << 20 | 512 << 10, 256 << 10),
             QString());
}

void ChainFixture::captureAndWrite(const VMBundle &bundle, QChar letter)
{
    m_store->capture(bundle, idOf(letter));
    touchLive(bundle);
}

std::optional<QString> ChainFixture::headerOf(const VMBundle &bundle, const QString &node)
{
    return test::qcow2::backingPath(nodeOf(node).diskPath(bundle));
}

QMap<QString, QString> ChainFixture::snapshotContent(const VMBundle &bundle, const QStringList &nodes)
{
    QMap<QString, QString> copies;
    for (const QString &node : nodes) {
        const QString copy = m_dir.filePath(QStringLiteral("copy-%1-%2.qcow2").arg(++m_copies).arg(node));
        // Only images qemu-img could flatten get an entry; a failed one is left out, so
        // contentKept never checks it.
        if (test::qcow2::flattenedCopy(nodeOf(node).diskPath(bundle), copy).isEmpty())
            copies.insert(node, copy);
    }
    return copies;
}

bool ChainFixture::contentKept(const VMBundle &bundle, const QMap<QString, QString> &copies)
{
    for (auto it = copies.begin(); it != copies.end(); ++it) {
        const QString image = nodeOf(it.key()).diskPath(bundle);
        // Each image must match its copy and pass qemu-img check; the first one that fails ends
        // the loop.
        if (!test::qcow2::sameContent(image, it.value()) || !test::qcow2::isConsistent(image)) {
            qWarning("content of %s changed", qPrintable(it.key()));
            return false;
        }
    }
    return true;
}

VMBundle ChainFixture::buildShape(const QString &shape)
{
    const VMBundle bundle = newBundle();
    if (shape == QLatin1String("A<live")) {
        captureAndWrite(bundle, u'A');
    } else if (shape == QLatin1String("A<B<live")) {
        captureAndWrite(bundle, u'A');
        captureAndWrite(bundle, u'B');
    } else if (shape == QLatin1String("R<A<B<live")) {
        captureAndWrite(bundle, u'R');
        captureAndWrite(bundle, u'A');
        captureAndWrite(bundle, u'B');
    } else if (shape == QLatin1String("A<B, live on A")) {
        captureAndWrite(bundle, u'A');
        captureAndWrite(bundle, u'B');
        // Restoring A puts live on A, so later writes and captures branch from A while B stays as
        // a sibling.
        m_store->restore(bundle, idOf(u'A'));
        touchLive(bundle);
    } else if (shape == QLatin1String("R<A<B, R<A<C<live")) {
        captureAndWrite(bundle, u'R');
        captureAndWrite(bundle, u'A');
        captureAndWrite(bundle, u'B');
        m_store->restore(bundle, idOf(u'A'));
        touchLive(bundle);
        captureAndWrite(bundle, u'C');
    } else {
        qWarning("unknown shape %s", qPrintable(shape));
    }
    // Emptying the log means assertions on calls, and failAt counts, cover only what the test
    // itself does.
    m_tool->calls.clear();
    return bundle;
}

} // namespace halvane::test
