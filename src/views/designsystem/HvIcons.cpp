#include "views/designsystem/HvIcons.h"

#include <QFile>
#include <QHash>
#include <QPainter>

// Resources in a static library register only when something refers to them.
static void initDesignSystemResources()
{
    Q_INIT_RESOURCE(HvIcons);
}

namespace halvane {

namespace {

const QHash<QString, QString> &symbolTable()
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("doc.on.doc"), QStringLiteral("edit-copy-symbolic")},
        {QStringLiteral("checkmark"), QStringLiteral("object-select-symbolic")},
        {QStringLiteral("exclamationmark.octagon.fill"), QStringLiteral("dialog-error-symbolic")},
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("dialog-warning-symbolic")},
        {QStringLiteral("info.circle.fill"), QStringLiteral("dialog-information-symbolic")},
        {QStringLiteral("circle.grid.3x3.fill"), QStringLiteral("view-app-grid-symbolic")},
        {QStringLiteral("shippingbox.fill"), QStringLiteral("package-x-generic-symbolic")},
        {QStringLiteral("sparkles.rectangle.stack.fill"), QStringLiteral("starred-symbolic")},
        {QStringLiteral("leaf.fill"), QStringLiteral("emoji-nature-symbolic")},
        {QStringLiteral("apple.logo"), QStringLiteral("computer-apple-ipad-symbolic")},
        {QStringLiteral("server.rack"), QStringLiteral("network-server-symbolic")},
        {QStringLiteral("pc"), QStringLiteral("computer-symbolic")},
        {QStringLiteral("arrow.counterclockwise.circle"), QStringLiteral("edit-undo-symbolic")},
        {QStringLiteral("plus.rectangle.on.rectangle"), QStringLiteral("list-add-symbolic")},
        {QStringLiteral("square.and.arrow.down.on.square"), QStringLiteral("document-save-symbolic")},
        {QStringLiteral("arrow.up.bin"), QStringLiteral("software-update-available-symbolic")},
        {QStringLiteral("play.fill"), QStringLiteral("media-playback-start-symbolic")},
        {QStringLiteral("stop.fill"), QStringLiteral("media-playback-stop-symbolic")},
        {QStringLiteral("star.fill"), QStringLiteral("starred-symbolic")},
        {QStringLiteral("line.3.horizontal.decrease.circle"), QStringLiteral("view-filter-symbolic")},
        {QStringLiteral("line.3.horizontal.decrease.circle.fill"), QStringLiteral("view-filter-symbolic")},
        {QStringLiteral("arrow.up.arrow.down"), QStringLiteral("view-sort-ascending-symbolic")},
        {QStringLiteral("exclamationmark.triangle"), QStringLiteral("dialog-warning-symbolic")},
        {QStringLiteral("desktopcomputer"), QStringLiteral("computer-symbolic")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("emblem-ok-symbolic")},
        {QStringLiteral("xmark.circle.fill"), QStringLiteral("window-close-symbolic")},
        {QStringLiteral("folder"), QStringLiteral("folder-symbolic")},
        {QStringLiteral("externaldrive.badge.exclamationmark"), QStringLiteral("drive-harddisk-symbolic")},
        {QStringLiteral("bolt.fill"), QStringLiteral("weather-storm-symbolic")},
        {QStringLiteral("wrench.and.screwdriver.fill"), QStringLiteral("applications-engineering-symbolic")},
        {QStringLiteral("info.circle"), QStringLiteral("dialog-information-symbolic")},
        {QStringLiteral("lock.shield"), QStringLiteral("security-high-symbolic")},
        {QStringLiteral("arrow.down.circle"), QStringLiteral("go-down-symbolic")},
        {QStringLiteral("opticaldisc"), QStringLiteral("media-optical-symbolic")},
        {QStringLiteral("arrow.up.right.square"), QStringLiteral("send-to-symbolic")},
        {QStringLiteral("chevron.right"), QStringLiteral("go-next-symbolic")},
        {QStringLiteral("chevron.down"), QStringLiteral("go-down-symbolic")},
        {QStringLiteral("checkmark.circle"), QStringLiteral("emblem-ok-symbolic")},
        {QStringLiteral("xmark.octagon"), QStringLiteral("dialog-error-symbolic")},
        {QStringLiteral("xmark.octagon.fill"), QStringLiteral("dialog-error-symbolic")},
        {QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("view-refresh-symbolic")},
        {QStringLiteral("doc.text.fill"), QStringLiteral("text-x-generic-symbolic")},
        {QStringLiteral("shippingbox"), QStringLiteral("package-x-generic-symbolic")},
        {QStringLiteral("gear"), QStringLiteral("emblem-system-symbolic")},
        {QStringLiteral("sparkles"), QStringLiteral("starred-symbolic")},
        {QStringLiteral("stethoscope"), QStringLiteral("system-run-symbolic")},
    };
    return table;
}

QString bundledPath(const QString &symbolName)
{
    return QStringLiteral(":/designsystem/symbols/") + symbolName + QStringLiteral(".svg");
}

} // namespace

QString hvFreedesktopIconName(const QString &symbolName)
{
    return symbolTable().value(symbolName);
}

QStringList hvKnownSymbolNames()
{
    QStringList names = symbolTable().keys();
    names.sort();
    return names;
}

QIcon hvBundledSymbolIcon(const QString &symbolName)
{
    static const bool registered = (initDesignSystemResources(), true);
    Q_UNUSED(registered);
    const QString path = bundledPath(symbolName);
    return QFile::exists(path) ? QIcon(path) : QIcon();
}

QIcon hvSymbolIcon(const QString &symbolName)
{
    const QString themeName = hvFreedesktopIconName(symbolName);
    if (themeName.isEmpty())
        return {};
    if (QIcon::hasThemeIcon(themeName))
        return QIcon::fromTheme(themeName);
    return hvBundledSymbolIcon(symbolName);
}

QPixmap hvSymbolPixmap(const QString &symbolName, int pixelSize, const QColor &color,
                       qreal devicePixelRatio)
{
    const QIcon icon = hvSymbolIcon(symbolName);
    if (icon.isNull() || pixelSize <= 0)
        return {};
    const int device = qMax(1, qRound(pixelSize * devicePixelRatio));
    QPixmap shape = icon.pixmap(QSize(device, device));
    if (shape.isNull())
        return {};
    QImage image = shape.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        // Theme symbols come in the theme's own grey; keep only their shape.
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    QPixmap result = QPixmap::fromImage(image);
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

} // namespace halvane
