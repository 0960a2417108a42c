#pragma once

#include "core/errors/Error.h"

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

class QFile;

namespace halvane {

// Converts a qcow2 image (versions 2 and 3, as published by the QEMU project) into a sparse
// raw image in process. Every feature the converter does not handle is refused up front
// (backing files, encryption, internal snapshots, external data files, extended L2 entries,
// compression other than zlib); a dirty image is accepted. Unallocated, zero-flagged and
// all-zero clusters are never written, so they stay holes in the raw file.
//
// Everything here blocks on the file system and must not run on the GUI thread. Nothing is
// shared, so conversions of different files may run side by side.
namespace QCOW2Image {

// The header values the conversion uses.
struct Header
{
    quint32 version = 0;
    quint32 clusterBits = 0;
    quint64 size = 0; // the virtual disk size in bytes
    quint32 l1Size = 0;
    quint64 l1TableOffset = 0;

    bool operator==(const Header &) const = default;
};

// Why an image was refused. description() names the case and its detail.
class ConversionError final : public Error
{
public:
    static inline const QString Domain = QStringLiteral("com.halvane.qcow2");

    enum class Kind {
        unsupported,         // a valid qcow2 feature the converter does not handle (detail)
        malformed,           // the file contradicts itself or is cut short (detail)
        destinationTooSmall, // the requested raw size is below the virtual size (virtualSize)
        notQCOW2,            // the file is not a qcow2 image
    };

    static ConversionError unsupported(QString what) { return {Kind::unsupported, std::move(what), 0}; }
    static ConversionError malformed(QString what) { return {Kind::malformed, std::move(what), 0}; }
    static ConversionError destinationTooSmall(quint64 virtualSize)
    {
        return {Kind::destinationTooSmall, {}, virtualSize};
    }
    static ConversionError notQCOW2() { return {Kind::notQCOW2, {}, 0}; }

    Kind kind() const { return m_kind; }
    const QString &detail() const { return m_detail; }
    quint64 virtualSize() const { return m_virtualSize; }

    QString domain() const override { return Domain; }
    int code() const override { return int(m_kind); }
    QString description() const override;

    void raise() const override { throw *this; }
    ConversionError *clone() const override { return new ConversionError(*this); }

    bool operator==(const ConversionError &other) const
    {
        return m_kind == other.m_kind && m_detail == other.m_detail
               && m_virtualSize == other.m_virtualSize;
    }

private:
    ConversionError(Kind kind, QString detail, quint64 virtualSize)
        : m_kind(kind), m_detail(std::move(detail)), m_virtualSize(virtualSize)
    {
    }

    Kind m_kind;
    QString m_detail;
    quint64 m_virtualSize;
};

// Called with the fraction of clusters handled (0 to 1), once per L1 span, on the
// converting thread.
using Progress = std::function<void(double)>;

// Where the raw image goes. begin() is called once, after the header and the L1 size have
// been accepted and before the first write; writes never overlap and lie below the target
// size; finish() gives the raw image its final length.
class RawSink
{
public:
    virtual ~RawSink() = default;
    virtual void begin() = 0;
    virtual void write(quint64 offset, const char *data, qsizetype length) = 0;
    virtual void finish(quint64 length) = 0;
};

// Reads and checks the header of `file` (open for reading) from offset 0. Throws
// ConversionError, or FileError when the file cannot be read.
Header readHeader(QFile &file);

// Writes the raw image of `source` to `destination`: `size` bytes long (absent: the
// virtual size). A size below the virtual size fails before the destination is touched.
// Any file at the destination is replaced. On failure the destination stays as far as it
// got. Throws ConversionError or FileError.
void convert(const QString &source, const QString &destination,
             std::optional<quint64> size = std::nullopt, const Progress &progress = {});

// As above, with the raw image handed to `sink` (must outlive the call).
void convert(QFile &source, RawSink &sink, std::optional<quint64> size = std::nullopt,
             const Progress &progress = {});

} // namespace QCOW2Image

} // namespace halvane
