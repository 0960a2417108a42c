#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace halvane::test {

// Runs a disk tool (sfdisk, mkfs.fat, mtools, …) found in the system folders; gives its
// complaint, or an empty text when it succeeded.
QString runDiskTool(const QString &name, const QStringList &arguments, const QByteArray &input = {});

} // namespace halvane::test
