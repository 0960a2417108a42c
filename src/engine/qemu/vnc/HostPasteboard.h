#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace halvane {

enum class HostClipboardKind { text, image, files };

inline size_t qHash(HostClipboardKind kind, size_t seed = 0) noexcept
{
    return ::qHash(int(kind), seed);
}

// The host clipboard as the guest clipboard bridge sees it. Types are MIME types. The change
// count rises on every write to the clipboard, the bridge's own included. GUI thread only.
class HostPasteboard
{
public:
    static inline const QString plainTextType = QStringLiteral("text/plain;charset=utf-8");
    static inline const QString pngType = QStringLiteral("image/png");
    static inline const QString fileURLType = QStringLiteral("text/uri-list");

    virtual ~HostPasteboard() = default;

    virtual int changeCount() const = 0;
    virtual QStringList types() const = 0;
    virtual std::optional<QString> string() const = 0;
    // Clears the clipboard, writes `text` as plain text and returns the new change count.
    virtual int setString(const QString &text) = 0;
    // Local files only; empty when there are none.
    virtual QList<QUrl> fileURLs() const = 0;
    // The image as PNG (other readable images are converted), or nothing.
    virtual std::optional<QByteArray> pngImage() const = 0;
    // Writes the PNG and returns the change count after the write.
    virtual int setPNGImage(const QByteArray &png) = 0;

    // Marks that a password manager or another source of secrets sets next to what it copies.
    static QStringList confidentialMarkerTypes();
    // Empty when any type is a confidential marker; else text, image and files by type.
    static QSet<HostClipboardKind> kinds(const QStringList &types);
};

} // namespace halvane
