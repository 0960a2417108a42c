#pragma once

#include "engine/qemu/vnc/HostPasteboard.h"

#include <QObject>

class QClipboard;

namespace halvane {

// The desktop clipboard (QClipboard, the Clipboard mode) as a HostPasteboard. QClipboard has
// no change count, so this keeps one: raised on every dataChanged and once for each of its
// own writes (whose dataChanged it swallows). Text goes out as text/plain;charset=utf-8,
// images as image/png, files as text/uri-list. GUI thread only.
class SystemPasteboard final : public QObject, public HostPasteboard
{
    Q_OBJECT

public:
    // `clipboard` must outlive this object.
    explicit SystemPasteboard(QClipboard *clipboard, QObject *parent = nullptr);

    int changeCount() const override { return m_changeCount; }
    QStringList types() const override;
    std::optional<QString> string() const override;
    int setString(const QString &text) override;
    QList<QUrl> fileURLs() const override;
    std::optional<QByteArray> pngImage() const override;
    int setPNGImage(const QByteArray &png) override;

private:
    QClipboard *m_clipboard;
    int m_changeCount = 0;
    bool m_writing = false;
};

} // namespace halvane
