#pragma once

#include "core/errors/Error.h"

#include <QList>
#include <QString>

#include <optional>

namespace halvane {

// What a Windows installation ISO holds, read without mounting it: the editions of its
// install image, the default language and the processor architecture. The creation wizard
// calls inspect() off the GUI thread (it is blocking file I/O) and offers the media only when
// the architecture is ARM64 (12) or unknown.
struct WindowsInstallMedia
{
    struct Edition
    {
        // The image's index in the WIM file (the answer file's /IMAGE/INDEX).
        qint64 index = 0;
        // Such as "Professional".
        std::optional<QString> editionID;
        // Shown to the user.
        QString name;

        bool operator==(const Edition &) const = default;
    };

    // Why an ISO could not be inspected. Not shown to users as such: the wizard calls any
    // failure an unreadable ISO.
    class InspectionError final : public Error
    {
    public:
        static inline const QString Domain = QStringLiteral("com.halvane.windows-media");

        enum class Kind { Malformed, NotUDF, NoInstallImage, NotWIM };

        static InspectionError malformed(QString what) { return {Kind::Malformed, std::move(what)}; }
        static InspectionError notUDF() { return {Kind::NotUDF, {}}; }
        static InspectionError noInstallImage() { return {Kind::NoInstallImage, {}}; }
        static InspectionError notWIM() { return {Kind::NotWIM, {}}; }

        Kind kind() const { return m_kind; }
        // What was wrong, for Malformed; empty otherwise.
        const QString &detail() const { return m_detail; }

        QString domain() const override { return Domain; }
        int code() const override { return int(m_kind); }
        QString description() const override;

        void raise() const override { throw *this; }
        InspectionError *clone() const override { return new InspectionError(*this); }

        bool operator==(const InspectionError &other) const
        {
            return m_kind == other.m_kind && m_detail == other.m_detail;
        }

    private:
        InspectionError(Kind kind, QString detail) : m_kind(kind), m_detail(std::move(detail)) {}

        Kind m_kind;
        QString m_detail;
    };

    // Sorted by index, ascending.
    QList<Edition> editions;
    // From the first image that names a default language.
    std::optional<QString> defaultLanguage;
    // From the first image whose architecture parses (12 is ARM64).
    std::optional<qint64> architecture;

    bool operator==(const WindowsInstallMedia &) const = default;

    // Reads the ISO at `path`. Throws InspectionError, or FileError when the file cannot be
    // opened, positioned or read.
    static WindowsInstallMedia inspect(const QString &path);

    // The editions, language and architecture an install image's XML describes. Never fails;
    // the result may hold no editions.
    static WindowsInstallMedia parse(const QString &xml);

    // The edition to preselect: the first whose identifier is exactly "Professional", else the
    // first one.
    std::optional<Edition> recommendedEdition() const;
};

} // namespace halvane
