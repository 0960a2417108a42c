/*
 * Reads query the clipboard's Clipboard-mode data live on each call. Each write builds a new
 * QMimeData, hands it to the clipboard, and raises the change count once. The m_writing flag stops
 * the dataChanged signal fired during that write from raising the count a second time.
 */
#include "views/vmdisplay/SystemPasteboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QMimeData>

namespace halvane {

SystemPasteboard::SystemPasteboard(QClipboard *clipboard, QObject *parent)
    : QObject(parent), m_clipboard(clipboard)
{
    // Counts changes made outside this object. While one of this object's own writes is in
    // progress, the flag suppresses the count.
    connect(m_clipboard, &QClipboard::dataChanged, this, [this] {
        if (!m_writing)
            ++m_changeCount;
    });
}

QStringList SystemPasteboard::types() const
{
    const QMimeData *data = m_clipboard->mimeData(QClipboard::Clipboard);
    if (!data)
        return {};
    return data->formats();
}

std::optional<QString> SystemPasteboard::string() const
{
    const QMimeData *data = m_clipboard->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

int SystemPasteboard::setString(const QString &text)
{
    // setMimeData passes ownership of this object to the clipboard.
    auto *data = new QMimeData;
    // The text is stored both under the explicit UTF-8 plain-text type and as Qt's generic text.
    data->setData(plainTextType, text.toUtf8());
    data->setText(text);
    m_writing = true;
    m_clipboard->setMimeData(data, QClipboard::Clipboard);
    m_writing = false;
    // Returns the new count, so the caller can recognise this write when it reads changeCount
    // later.
    return ++m_changeCount;
}

QList<QUrl> SystemPasteboard::fileURLs() const
{
    const QMimeData *data = m_clipboard->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasUrls())
        return {};
    QList<QUrl> files;
    // Only local file URLs are kept. The result is empty when there are none.
    for (const QUrl &url : data->urls()) {
        if (url.isLocalFile())
            files.append(url);
    }
    return files;
}

std::optional<QByteArray> SystemPasteboard::pngImage() const
{
    const QMimeData *data = m_clipboard->mimeData(QClipboard::Clipboard);
    if (!data)
        return std::nullopt;
    // Raw PNG bytes are returned as they are. If there are none, any other image format is
    // re-encoded.
    if (data->hasFormat(pngType)) {
        const QByteArray png = data->data(pngType);
        if (!png.isEmpty())
            return png;
    }
    if (!data->hasImage())
        return std::nullopt;
    const QImage image = qvariant_cast<QImage>(data->imageData());
    if (image.isNull())
        return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // Encodes the image to PNG in memory. A failed or empty encoding gives no image.
    if (!image.save(&buffer, "PNG") || png.isEmpty())
        return std::nullopt;
    return png;
}

int SystemPasteboard::setPNGImage(const QByteArray &png)
{
    auto *data = new QMimeData;
    data->setData(pngType, png);
    m_writing = true;
    m_clipboard->setMimeData(data, QClipboard::Clipboard);
    m_writing = false;
    return ++m_changeCount;
}

} // namespace halvane
