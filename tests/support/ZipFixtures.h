#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryFile>
#include <QTest>

namespace halvane::test {

// One entry of an archive written with Python's zipfile: any name, any Unix mode (file type
// included) and content, exactly as given, so tests can make archives Info-ZIP never would.
struct ZipFixtureEntry
{
    QString name;
    QByteArray data;
    quint32 mode = 0100644; // octal: regular file
    qint64 zeroBytes = 0;   // instead of data: this many zero bytes (compressed)
};

inline bool writeZipWithPython(const QString &archive, const QList<ZipFixtureEntry> &entries)
{
    // One line per entry: mode, zero count, Base64 of the name, Base64 of the data.
    QByteArray lines;
    for (const ZipFixtureEntry &entry : entries) {
        lines += QByteArray::number(entry.mode) + ' ' + QByteArray::number(entry.zeroBytes) + ' '
                 + entry.name.toUtf8().toBase64() + ' ' + entry.data.toBase64() + '\n';
    }
    QTemporaryFile spec;
    if (!spec.open())
        return false;
    spec.write(lines);
    spec.flush();
    static const char *script = R"(
import base64, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for line in open(sys.argv[2]).read().split('\n'):
        if not line:
            continue
        mode, zeros, name, data = (line.split(' ') + [''])[:4]
        info = zipfile.ZipInfo(base64.b64decode(name).decode('utf-8'), (2026, 12, 14, 10, 0, 0))
        info.create_system = 3
        info.external_attr = int(mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, b'\0' * int(zeros) if int(zeros) else base64.b64decode(data))
)";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromLatin1(script), archive, spec.fileName()});
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        qWarning("python3 zipfile: %s", python.readAllStandardError().constData());
        return false;
    }
    return true;
}

// Runs a program to its end; its exit code, or -1.
inline int runToEnd(const QString &program, const QStringList &arguments, QByteArray *output = nullptr,
                    const QString &workingDirectory = {})
{
    QProcess process;
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    if (!process.waitForFinished(300000))
        return -1;
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace halvane::test

Q_DECLARE_METATYPE(halvane::test::ZipFixtureEntry)
