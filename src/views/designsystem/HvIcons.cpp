#include "views/designsystem/HvIcons.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QLabel>
#include <QPainter>
#include <QPixmapCache>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>

#include <mutex>
#include <utility>

// Resources in a static library register only when something refers to them.
static void initDesignSystemResources()
{
    Q_INIT_RESOURCE(HvIcons);
    Q_INIT_RESOURCE(HvAppIcon);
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
        {QStringLiteral("plus"), QStringLiteral("list-add-symbolic")},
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
        {QStringLiteral("trash"), QStringLiteral("user-trash-symbolic")},
        {QStringLiteral("ellipsis.circle"), QStringLiteral("view-more-symbolic")},
        {QStringLiteral("xmark"), QStringLiteral("window-close-symbolic")},
        {QStringLiteral("power"), QStringLiteral("system-shutdown-symbolic")},
        {QStringLiteral("keyboard"), QStringLiteral("input-keyboard-symbolic")},
        {QStringLiteral("camera"), QStringLiteral("camera-photo-symbolic")},
        {QStringLiteral("camera.aperture"), QStringLiteral("camera-photo-symbolic")},
        {QStringLiteral("command.square"), QString()},
        {QStringLiteral("display"), QStringLiteral("video-display-symbolic")},
        {QStringLiteral("display.2"), QStringLiteral("video-joined-displays-symbolic")},
        {QStringLiteral("display.slash"), QString()},
        {QStringLiteral("display.trianglebadge.exclamationmark"), QString()},
        {QStringLiteral("arrow.down.right.and.arrow.up.left"), QStringLiteral("view-restore-symbolic")},
        {QStringLiteral("list.number"), QStringLiteral("view-list-ordered-symbolic")},
        {QStringLiteral("minus.circle"), QStringLiteral("list-remove-symbolic")},
        {QStringLiteral("arrow.clockwise.circle"), QStringLiteral("view-refresh-symbolic")},
        {QStringLiteral("arrow.down.doc.fill"), QStringLiteral("document-save-symbolic")},
        {QStringLiteral("bolt.horizontal.circle"), QString()},
        {QStringLiteral("checkmark.circle"), QStringLiteral("emblem-ok-symbolic")},
        {QStringLiteral("cube.transparent"), QString()},
        {QStringLiteral("questionmark.circle"), QStringLiteral("dialog-question-symbolic")},
        {QStringLiteral("gear"), QStringLiteral("emblem-system-symbolic")},
        {QStringLiteral("sparkles"), QStringLiteral("starred-symbolic")},
        {QStringLiteral("stethoscope"), QStringLiteral("system-run-symbolic")},
        {QStringLiteral("xmark.octagon"), QStringLiteral("dialog-error-symbolic")},
        {QStringLiteral("xmark.octagon.fill"), QStringLiteral("dialog-error-symbolic")},
        {QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("view-refresh-symbolic")},
        {QStringLiteral("doc.text.fill"), QStringLiteral("text-x-generic-symbolic")},
        {QStringLiteral("shippingbox"), QStringLiteral("package-x-generic-symbolic")},
        {QStringLiteral("square.stack.3d.up"), QStringLiteral("view-paged-symbolic")},
        {QStringLiteral("square.stack.3d.up.fill"), QStringLiteral("view-paged-symbolic")},
        {QStringLiteral("cable.connector"), QStringLiteral("drive-removable-media-symbolic")},
    };
    return table;
}

void ensureDesignSystemResources()
{
    static const bool registered = (initDesignSystemResources(), true);
    Q_UNUSED(registered);
}

QString bundledPath(const QString &symbolName)
{
    ensureDesignSystemResources();
    return QStringLiteral(":/designsystem/symbols/") + symbolName + QStringLiteral(".svg");
}

// The desktop theme's drawing of a symbol; null when the theme has none or the symbol has no
// theme counterpart (an empty name).
QIcon themeSymbolIcon(const QString &symbolName)
{
    const QString themeName = hvFreedesktopIconName(symbolName);
    if (!themeName.isEmpty() && QIcon::hasThemeIcon(themeName))
        return QIcon::fromTheme(themeName);
    return {};
}

// An SVG file drawn within `size`, keeping its proportions, on a transparent ground: what
// Qt's SVG icon engine draws. Null when the file is missing or not SVG.
QImage svgImage(const QString &path, const QSize &size)
{
    if (!QFile::exists(path))
        return {};
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return {};
    QSize fitted = renderer.defaultSize();
    fitted.scale(size, Qt::KeepAspectRatio);
    if (fitted.isEmpty())
        return {};
    QImage image(fitted, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

const QString &applicationIconPath()
{
    static const QString path = QStringLiteral(":/app/halvane.svg");
    return path;
}

// The application icon drawn ahead, on a worker, at the sizes it is shown at (windows, the
// tray, the welcome page); any thread reads and fills it.
struct PreparedApplicationIcon
{
    std::mutex mutex;
    QHash<QPair<int, int>, QImage> images;
};

PreparedApplicationIcon &preparedApplicationIcon()
{
    static PreparedApplicationIcon prepared;
    return prepared;
}

// The application's own SVG drawings as icons, drawn here: an icon from an SVG file would
// load Qt's SVG icon engine plugin on the way to the first window. Draws what that engine
// draws, the style's variants for the other modes included.
class HvSvgIconEngine final : public QIconEngine
{
public:
    explicit HvSvgIconEngine(QString path) : m_path(std::move(path)) {}

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        QSvgRenderer renderer(m_path);
        return renderer.isValid() ? renderer.defaultSize().scaled(size, Qt::KeepAspectRatio) : QSize();
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        const QString cacheKey = QStringLiteral("hv-svg-icon:%1:%2x%3:%4")
                                     .arg(m_path)
                                     .arg(size.width())
                                     .arg(size.height())
                                     .arg(int(mode));
        QPixmap result;
        if (QPixmapCache::find(cacheKey, &result))
            return result;
        QImage image;
        if (m_path == applicationIconPath()) {
            PreparedApplicationIcon &prepared = preparedApplicationIcon();
            std::lock_guard lock(prepared.mutex);
            image = prepared.images.value({size.width(), size.height()});
        }
        if (image.isNull())
            image = svgImage(m_path, size);
        if (image.isNull())
            return {};
        result = QPixmap::fromImage(image);
        if (mode != QIcon::Normal) {
            if (const QStyle *style = QApplication::style()) {
                QStyleOption option;
                option.palette = QGuiApplication::palette();
                const QPixmap generated = style->generatedIconPixmap(mode, result, &option);
                if (!generated.isNull())
                    result = generated;
            }
        }
        QPixmapCache::insert(cacheKey, result);
        return result;
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        painter->drawPixmap(rect, pixmap(rect.size() * ratio, mode, state));
    }

    // As Qt's engine: an icon with a file is not null; a file that draws nothing gives null
    // pixmaps.
    bool isNull() override { return m_path.isEmpty(); }
    QString key() const override { return QStringLiteral("HvSvgIconEngine"); }
    QIconEngine *clone() const override { return new HvSvgIconEngine(m_path); }

private:
    QString m_path;
};

// A bundled drawing at most `device` pixels wide and high.
QImage bundledSymbolImage(const QString &symbolName, int device)
{
    return svgImage(bundledPath(symbolName), QSize(device, device));
}

// Where a symbol's shape comes from.
enum class SymbolShape { themeFirst, bundledOnly };

// The colour a symbol takes in a palette for an icon mode: the text colours, or `color` in
// place of the window text.
QColor symbolModeColor(const QPalette &palette, QIcon::Mode mode, const HvSymbolColor &color)
{
    switch (mode) {
    case QIcon::Disabled: return palette.color(QPalette::Disabled, QPalette::WindowText);
    case QIcon::Selected: return palette.color(QPalette::Active, QPalette::HighlightedText);
    case QIcon::Normal:
    case QIcon::Active: break;
    }
    return color ? color(palette) : palette.color(QPalette::Active, QPalette::WindowText);
}

// The symbol's shape `device` pixels high in one colour, marked with the device pixel ratio;
// a null pixmap when the symbol is unknown.
QPixmap symbolShapePixmap(const QString &symbolName, SymbolShape shape, int device, const QColor &color,
                          qreal devicePixelRatio = 1.0)
{
    if (device <= 0)
        return {};
    // Rows and buttons ask for the same few symbols over and over; drawing one means parsing
    // its SVG.
    const QString cacheKey = QStringLiteral("hvSymbol|%1|%2|%3|%4|%5|%6")
                                 .arg(symbolName, shape == SymbolShape::themeFirst ? QIcon::themeName() : QString())
                                 .arg(device)
                                 .arg(color.rgba(), 8, 16, QLatin1Char('0'))
                                 .arg(devicePixelRatio)
                                 .arg(int(shape));
    if (QPixmap cached; QPixmapCache::find(cacheKey, &cached))
        return cached;
    QImage image;
    if (const QIcon theme = shape == SymbolShape::themeFirst ? themeSymbolIcon(symbolName) : QIcon(); !theme.isNull()) {
        const QPixmap drawn = theme.pixmap(QSize(device, device));
        if (drawn.isNull())
            return {};
        image = drawn.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    } else {
        image = bundledSymbolImage(symbolName, device);
        if (image.isNull())
            return {};
    }
    {
        // Theme symbols come in the theme's own grey and the bundled ones in black; keep only
        // their shape.
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    QPixmap result = QPixmap::fromImage(image);
    result.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(cacheKey, result);
    return result;
}

// A symbol as an icon, drawn in its colour each time it is asked for: a style asks its icons
// for pixmaps on every paint, so a palette switched since shows at once. The icon has no widget
// to ask, so the colours come from the application palette, which the appearance sets.
class HvSymbolIconEngine final : public QIconEngine
{
public:
    HvSymbolIconEngine(QString symbolName, SymbolShape shape, HvSymbolColor color)
        : m_symbolName(std::move(symbolName)), m_shape(shape), m_color(std::move(color))
    {}

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        // Symbols are square.
        const int side = qMin(size.width(), size.height());
        return QSize(side, side);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        const QColor color = symbolModeColor(QGuiApplication::palette(), mode, m_color);
        return symbolShapePixmap(m_symbolName, m_shape, qMin(size.width(), size.height()), color);
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        const int side = qMin(rect.width(), rect.height());
        QPixmap shown = pixmap(QSize(side, side) * ratio, mode, state);
        if (shown.isNull())
            return;
        shown.setDevicePixelRatio(ratio);
        const QRect target(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side, side);
        painter->drawPixmap(target, shown);
    }

    QString key() const override { return QStringLiteral("HvSymbolIconEngine"); }
    QIconEngine *clone() const override { return new HvSymbolIconEngine(m_symbolName, m_shape, m_color); }

private:
    QString m_symbolName;
    SymbolShape m_shape;
    HvSymbolColor m_color;
};

// A symbol for a place whose colour the application does not choose: the desktop's tray, which
// is themed apart from the application (a light panel beside a dark application, or the other
// way round). The symbol is drawn in the palette's text colour inside a ring of the opposite
// lightness, so that one of the two stands out whatever the tray's colour.
class HvOutlinedSymbolIconEngine final : public QIconEngine
{
public:
    explicit HvOutlinedSymbolIconEngine(QString symbolName) : m_symbolName(std::move(symbolName)) {}

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const int side = qMin(size.width(), size.height());
        return QSize(side, side);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        const int side = qMin(size.width(), size.height());
        if (side <= 0)
            return {};
        const QColor ink = symbolModeColor(QGuiApplication::palette(), mode, {});
        const QColor ring = ink.lightness() >= 128 ? QColor(0x1c, 0x1c, 0x1e) : QColor(Qt::white);
        // About a fourteenth of the icon: 1.5 px at the tray's usual 22.
        const int width = qMax(1, qRound(side / 14.0));
        const int inner = side - 2 * width;
        const QPixmap glyph = symbolShapePixmap(m_symbolName, SymbolShape::bundledOnly, inner, ink);
        const QPixmap halo = symbolShapePixmap(m_symbolName, SymbolShape::bundledOnly, inner, ring);
        if (glyph.isNull() || halo.isNull())
            return {};
        QPixmap result(side, side);
        result.fill(Qt::transparent);
        QPainter painter(&result);
        const QPoint origin((side - glyph.width()) / 2, (side - glyph.height()) / 2);
        // The ring: the shape stamped all around its place, as far as the ring is wide.
        for (int dy = -width; dy <= width; ++dy) {
            for (int dx = -width; dx <= width; ++dx) {
                if (dx * dx + dy * dy <= width * width + width)
                    painter.drawPixmap(origin + QPoint(dx, dy), halo);
            }
        }
        painter.drawPixmap(origin, glyph);
        return result;
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const int side = qMin(rect.width(), rect.height());
        const QPixmap shown = pixmap(QSize(side, side), mode, state);
        if (!shown.isNull())
            painter->drawPixmap(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, shown);
    }

    QString key() const override { return QStringLiteral("HvOutlinedSymbolIconEngine"); }
    QIconEngine *clone() const override { return new HvOutlinedSymbolIconEngine(m_symbolName); }

private:
    QString m_symbolName;
};

// Draws a label's symbol again after every palette change the label sees.
class SymbolFollower final : public QObject
{
public:
    explicit SymbolFollower(QLabel *label) : QObject(label), m_label(label)
    {
        setObjectName(QStringLiteral("hvSymbol"));
        label->installEventFilter(this);
    }

    void show(const QString &symbolName, int pixelSize, HvSymbolColor color)
    {
        m_symbolName = symbolName;
        m_pixelSize = pixelSize;
        m_color = std::move(color);
        draw();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_label && (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange))
            draw();
        return false;
    }

private:
    void draw()
    {
        const QColor color = m_color ? m_color(m_label->palette()) : m_label->palette().color(QPalette::WindowText);
        m_label->setPixmap(hvSymbolPixmap(m_symbolName, m_pixelSize, color, m_label->devicePixelRatioF()));
    }

    QLabel *m_label;
    QString m_symbolName;
    int m_pixelSize = 0;
    HvSymbolColor m_color;
};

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

HvSymbolColor hvSymbolColor(Hv::SystemColor color)
{
    return [color](const QPalette &palette) { return Hv::systemColor(color, palette); };
}

HvSymbolColor hvSymbolColor(QPalette::ColorRole role)
{
    return [role](const QPalette &palette) { return palette.color(QPalette::Active, role); };
}

HvSymbolColor hvSymbolColor(const HvDynamicColor &color)
{
    return [color](const QPalette &palette) { return color.resolve(palette); };
}

QIcon hvBundledSymbolIcon(const QString &symbolName)
{
    if (!QFile::exists(bundledPath(symbolName)))
        return {};
    return QIcon(new HvSymbolIconEngine(symbolName, SymbolShape::bundledOnly, {}));
}

QIcon hvOutlinedSymbolIcon(const QString &symbolName)
{
    if (!QFile::exists(bundledPath(symbolName)))
        return {};
    return QIcon(new HvOutlinedSymbolIconEngine(symbolName));
}

QIcon hvApplicationIcon()
{
    ensureDesignSystemResources();
    return QIcon(new HvSvgIconEngine(applicationIconPath()));
}

QIcon hvSymbolIcon(const QString &symbolName)
{
    return hvSymbolIcon(symbolName, {});
}

QIcon hvSymbolIcon(const QString &symbolName, HvSymbolColor color)
{
    if (themeSymbolIcon(symbolName).isNull() && !QFile::exists(bundledPath(symbolName)))
        return {};
    return QIcon(new HvSymbolIconEngine(symbolName, SymbolShape::themeFirst, std::move(color)));
}

void hvShowSymbol(QLabel *label, const QString &symbolName, int pixelSize, HvSymbolColor color)
{
    auto *follower = label->findChild<SymbolFollower *>(QStringLiteral("hvSymbol"), Qt::FindDirectChildrenOnly);
    if (!follower)
        follower = new SymbolFollower(label);
    follower->show(symbolName, pixelSize, std::move(color));
}

QPixmap hvSymbolPixmap(const QString &symbolName, int pixelSize, const QColor &color,
                       qreal devicePixelRatio)
{
    if (pixelSize <= 0)
        return {};
    const int device = qMax(1, qRound(pixelSize * devicePixelRatio));
    return symbolShapePixmap(symbolName, SymbolShape::themeFirst, device, color, devicePixelRatio);
}

void hvPrepareApplicationIcon()
{
    ensureDesignSystemResources();
    for (const int side : {16, 22, 24, 32, 48, 64, 72, 128}) {
        const QImage image = svgImage(applicationIconPath(), QSize(side, side));
        PreparedApplicationIcon &prepared = preparedApplicationIcon();
        std::lock_guard lock(prepared.mutex);
        prepared.images.insert({side, side}, image);
    }
}

} // namespace halvane
