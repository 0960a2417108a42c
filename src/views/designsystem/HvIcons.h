#pragma once

#include "views/designsystem/HvTokens.h"

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <functional>

class QLabel;

namespace halvane {

// The symbols the screens name, drawn from the desktop's icon theme (freedesktop names) and,
// where the theme lacks one, from the bundled monochrome drawings. A symbol is a shape: it is
// always drawn in a colour the palette gives at the moment it is drawn, never in the colour of
// its file (the theme's grey or the drawings' black would vanish on a dark palette).

// How a symbol finds its colour in the palette it is drawn against.
using HvSymbolColor = std::function<QColor(const QPalette &)>;
HvSymbolColor hvSymbolColor(Hv::SystemColor color);
HvSymbolColor hvSymbolColor(QPalette::ColorRole role);
HvSymbolColor hvSymbolColor(const HvDynamicColor &color);

// The freedesktop icon name that stands for a symbol, or an empty string for an unknown one
// and for one that no theme draws (it has only its bundled drawing).
QString hvFreedesktopIconName(const QString &symbolName);
// Every symbol name the table knows.
QStringList hvKnownSymbolNames();
// The bundled drawing of a symbol as an icon in the colours of hvSymbolIcon(), whatever the
// desktop's theme holds; a null icon when none is bundled.
QIcon hvBundledSymbolIcon(const QString &symbolName);
// The bundled drawing of a symbol for the desktop's tray, whose colour is the desktop's: in the
// application palette's text colour inside a ring of the opposite lightness, so that it stands
// out on a light and a dark tray alike. A null icon when none is bundled.
QIcon hvOutlinedSymbolIcon(const QString &symbolName);
// The application's own icon (windows, the welcome page, the tray).
QIcon hvApplicationIcon();
// The icon of a symbol, drawn each time in the application palette's text colours: its window
// text normally, its disabled window text when disabled and its highlighted text when
// selected, so it follows the light and dark appearance and the control's state. A null icon
// when the symbol is unknown.
QIcon hvSymbolIcon(const QString &symbolName);
// The same drawn in `color` (resolved against the application palette when drawn) where it
// would take the window text; disabled and selected still take the palette's text colours.
QIcon hvSymbolIcon(const QString &symbolName, HvSymbolColor color);
// The symbol drawn `pixelSize` high in one colour (symbols are monochrome shapes), at the
// given device pixel ratio; a null pixmap when the symbol is unknown.
QPixmap hvSymbolPixmap(const QString &symbolName, int pixelSize, const QColor &color,
                       qreal devicePixelRatio = 1.0);
// Shows the symbol in `label`, `pixelSize` high in `color` as the label's palette gives it, and
// draws it again whenever that palette changes (the appearance switched, the label moved under
// another parent). A later call replaces the symbol.
void hvShowSymbol(QLabel *label, const QString &symbolName, int pixelSize, HvSymbolColor color);
// Draws the application icon ahead at the sizes it is shown at, so that its first windows
// find it drawn (the first drawing also sets up the SVG module). Safe on any thread.
void hvPrepareApplicationIcon();

} // namespace halvane
