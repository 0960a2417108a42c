#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace halvane {

// The symbols the screens name, drawn from the desktop's icon theme (freedesktop names) and,
// where the theme lacks one, from the bundled monochrome drawings.

// The freedesktop icon name that stands for a symbol, or an empty string for an unknown one
// and for one that no theme draws (it has only its bundled drawing).
QString hvFreedesktopIconName(const QString &symbolName);
// Every symbol name the table knows.
QStringList hvKnownSymbolNames();
// The bundled drawing of a symbol, used when the desktop's theme lacks its icon; a null icon
// when none is bundled.
QIcon hvBundledSymbolIcon(const QString &symbolName);
// The application's own icon (windows, the welcome page, the tray).
QIcon hvApplicationIcon();
// The icon of a symbol; a null icon when the symbol is unknown.
QIcon hvSymbolIcon(const QString &symbolName);
// The symbol drawn `pixelSize` high in one colour (symbols are monochrome shapes), at the
// given device pixel ratio; a null pixmap when the symbol is unknown.
QPixmap hvSymbolPixmap(const QString &symbolName, int pixelSize, const QColor &color,
                       qreal devicePixelRatio = 1.0);
// Draws the application icon ahead at the sizes it is shown at, so that its first windows
// find it drawn (the first drawing also sets up the SVG module). Safe on any thread.
void hvPrepareApplicationIcon();

} // namespace halvane
