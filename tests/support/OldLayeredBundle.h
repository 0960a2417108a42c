#pragma once

// A layered bundle as earlier builds left one: every layer above the raw base is an image in
// the "HVLAYER" format of platform/diskimage, and only the manifests say which layer lies on
// which. Captures move and copy files the way the layered store of those builds did, so the
// conversion of such bundles can be tried on every shape they came in.

#include "core/json/JsonCodec.h"
#include "engine/layers/LayeredDiskManifest.h"
#include "platform/diskimage/DiskImage.h"

#include <QDir>
#include <QFile>
#include <QUuid>

namespace halvane::test {

class OldLayeredBundle
{
public:
    // A bundle with a raw "disk.img" of `size` bytes (sparse).
    OldLayeredBundle(QString path, qint64 size) : m_path(std::move(path)), m_size(size)
    {
        QDir().mkpath(m_path);
        QFile disk(file(QStringLiteral("disk.img")));
        if (!disk.open(QIODevice::WriteOnly) || !disk.resize(size))
            qFatal("cannot make the raw disk");
    }

    const QString &path() const { return m_path; }
    QString file(const QString &relative) const { return QDir(m_path).filePath(relative); }

    // Writes `length` bytes of `byte` at `offset` into the live disk (the raw one before the
    // first capture).
    void write(qint64 offset, char byte, qint64 length)
    {
        if (m_live.isEmpty() && QFile::exists(file(QStringLiteral("disk.img")))) {
            QFile disk(file(QStringLiteral("disk.img")));
            if (!disk.open(QIODevice::ReadWrite) || !disk.seek(offset) || disk.write(QByteArray(length, byte)) != length)
                qFatal("cannot write the raw disk");
            return;
        }
        diskimage::DiskImage image = open(resolved(m_live) << file(QStringLiteral("disk.asif")), true);
        image.write(offset, QByteArray(length, byte));
        image.synchronize();
    }

    // Freezes the live disk as a new layer under a new empty top layer.
    QUuid capture()
    {
        const QUuid id = QUuid::createUuid();
        const QString name = jsonText::fromUuid(id);
        QDir().mkpath(file(QStringLiteral("Layers")));
        QString entry;
        if (m_live.isEmpty()) {
            entry = QStringLiteral("Layers/") + name + QStringLiteral(".img");
            rename(file(QStringLiteral("disk.img")), file(entry));
        } else {
            entry = QStringLiteral("Layers/") + name + QStringLiteral(".asif");
            rename(file(QStringLiteral("disk.asif")), file(entry));
        }
        m_live << entry;
        (void)open(resolved(m_live), false)
            .appending(diskimage::ASIFCreationConfiguration::layer(file(QStringLiteral("disk.asif")),
                                                                   diskimage::LayerType::overlay));
        writeManifest(name, m_live);
        writeManifest({}, m_live);
        return id;
    }

    // A copy of the live top layer as a snapshot's top, the live disk left as it is.
    QUuid captureWhileRunning()
    {
        const QUuid id = QUuid::createUuid();
        const QString name = jsonText::fromUuid(id);
        const QString entry = QStringLiteral("Layers/") + name + QStringLiteral(".asif");
        if (!QFile::copy(file(QStringLiteral("disk.asif")), file(entry)))
            qFatal("cannot copy the live layer");
        writeManifest(name, QStringList(m_live) << entry);
        return id;
    }

    // Manifest entries of a chain.
    QStringList snapshotLayers(const QUuid &id) const
    {
        return LayeredDiskManifest::read(file(QStringLiteral("Snapshots/") + jsonText::fromUuid(id)
                                              + QStringLiteral("/layers.json")))
            .layers;
    }
    const QStringList &liveLayers() const { return m_live; }
    QString snapshotTop(const QUuid &id) const { return file(snapshotLayers(id).last()); }

private:
    static void rename(const QString &from, const QString &to)
    {
        if (!QFile::rename(from, to))
            qFatal("cannot move %s", qPrintable(from));
    }

    QStringList resolved(const QStringList &entries) const
    {
        QStringList paths;
        for (const QString &entry : entries)
            paths << file(entry);
        return paths;
    }

    static diskimage::DiskImage open(const QStringList &chain, bool topWritable)
    {
        using namespace diskimage;
        const auto mode = [&](qsizetype i) {
            return i == chain.size() - 1 && topWritable ? OpenMode::readWrite : OpenMode::readOnly;
        };
        DiskImage image(OpenConfiguration::open(chain.first(), mode(0)));
        for (qsizetype i = 1; i < chain.size(); ++i)
            image = image.appending(DiskImage(OpenConfiguration::open(chain.at(i), mode(i))));
        return image;
    }

    void writeManifest(const QString &snapshot, const QStringList &layers) const
    {
        LayeredDiskManifest manifest;
        manifest.layers = layers;
        manifest.virtualSizeBytes = quint64(m_size);
        if (snapshot.isEmpty()) {
            manifest.write(file(QStringLiteral("layers.json")));
            return;
        }
        QDir().mkpath(file(QStringLiteral("Snapshots/") + snapshot));
        manifest.write(file(QStringLiteral("Snapshots/") + snapshot + QStringLiteral("/layers.json")));
    }

    QString m_path;
    qint64 m_size;
    QStringList m_live;
};

} // namespace halvane::test
