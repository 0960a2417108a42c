#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvane::test {

// Runs a disk tool (sfdisk, mkfs.fat, mtools, …) found in the system folders; gives its
// complaint, or an empty text when it succeeded.
QString runDiskTool(const QString &name, const QStringList &arguments, const QByteArray &input = {});

// What qemu-img itself says about qcow2 images, for expected values from outside the code
// under test. Each runs the real tool; a failing run fails the calling test through QVERIFY
// where a test can (the helpers return an empty or false value).
namespace qcow2 {

// qemu-img create -f qcow2 PATH SIZE.
QString create(const QString &path, quint64 size);
// qemu-io writes `length` bytes of `pattern` at `offset` through the image's whole chain.
QString write(const QString &path, int pattern, quint64 offset, quint64 length);
// The same for an image of the given format ("raw" or "qcow2").
QString writeAs(const QString &path, const QString &format, int pattern, quint64 offset, quint64 length);
// Whether qemu-io reads `length` bytes of `pattern` at `offset` through the image's chain.
bool reads(const QString &path, const QString &format, int pattern, quint64 offset, quint64 length);
// The same for several ranges in one qemu-io run: empty when every range holds its pattern,
// else qemu-io's words (they name the first offset that does not).
struct PatternRange
{
    int pattern;
    quint64 offset;
    quint64 length;
};
QString readsAll(const QString &path, const QString &format, const QList<PatternRange> &ranges);
// The stored backing path ("backing-filename"); nothing for none or when info fails.
std::optional<QString> backingPath(const QString &path);
// qemu-img convert of the whole chain into one standalone qcow2 file.
QString flattenedCopy(const QString &image, const QString &copy);
// qemu-img compare: the same guest-visible content.
bool sameContent(const QString &first, const QString &second);
// qemu-img check finds no corruption or leaks.
bool isConsistent(const QString &path);

} // namespace qcow2

} // namespace halvane::test
