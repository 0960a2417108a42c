#include "views/components/WindowPlacement.h"

#include <QApplication>
#include <QPointer>
#include <QWindow>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace halvane::WindowPlacement {

namespace {

QSize fittedSize(const QSize &wanted, const QSize &minimum, const QSize &room)
{
    return QSize(std::max(minimum.width(), std::min(wanted.width(), room.width())),
                 std::max(minimum.height(), std::min(wanted.height(), room.height())));
}

// The top-left that keeps an extent inside [start, start + length), or `start` when it
// cannot fit.
int keptInside(int position, int extent, int start, int length)
{
    if (extent >= length)
        return start;
    return std::clamp(position, start, start + length - extent);
}

// A window of the application's own that a message can open over.
bool countsAsWindow(const QWidget *window)
{
    const Qt::WindowType type = window->windowType();
    return type != Qt::Popup && type != Qt::ToolTip && type != Qt::SplashScreen;
}

bool isInFront(const QWidget *window)
{
    return window && window->isVisible() && !window->isMinimized();
}

QPointer<QWidget> &lastActiveWindow()
{
    static QPointer<QWidget> window;
    return window;
}

} // namespace

QRect firstPlacement(const QSize &wanted, const QSize &minimum, const QRect &available)
{
    const QSize size = fittedSize(wanted, minimum, available.size());
    QRect frame(QPoint(0, 0), size);
    frame.moveCenter(available.center());
    frame.moveTopLeft(QPoint(keptInside(frame.left(), size.width(), available.left(), available.width()),
                             keptInside(frame.top(), size.height(), available.top(), available.height())));
    return frame;
}

QRect clamped(const QRect &frame, const QSize &minimum, const QRect &available)
{
    if (available.contains(frame))
        return frame;
    const QSize size = fittedSize(frame.size(), minimum, available.size());
    return QRect(QPoint(keptInside(frame.left(), size.width(), available.left(), available.width()),
                        keptInside(frame.top(), size.height(), available.top(), available.height())),
                 size);
}

void place(QWidget *window, const QWidget *anchor)
{
    if (!window)
        return;
    const QScreen *screen = anchor && anchor->screen() ? anchor->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const bool shown = window->testAttribute(Qt::WA_WState_ExplicitShowHide);
    // Before the first show the frame the window manager adds is not known yet.
    const QSize decoration = shown ? window->frameGeometry().size() - window->size() : QSize(0, decorationAllowance);
    if (!shown && !window->testAttribute(Qt::WA_Moved)) {
        const QRect frame =
            firstPlacement(window->size() + decoration, window->minimumSize() + decoration, available);
        window->resize(frame.size() - decoration);
        window->move(frame.topLeft());
        return;
    }
    // Shown before, or given a remembered place: it keeps it, brought inside the screen.
    const QRect frame = shown ? window->frameGeometry() : QRect(window->pos(), window->size() + decoration);
    const QRect inside = clamped(frame, window->minimumSize() + decoration, available);
    if (inside == frame)
        return;
    window->resize(inside.size() - decoration);
    window->move(inside.topLeft());
}

QWidget *dialogParent(QWidget *fallback)
{
    if (QWidget *active = QApplication::activeWindow()) {
        if (active->isVisible() && countsAsWindow(active))
            return active;
    }
    QWidget *window = fallback ? fallback->window() : nullptr;
    return window && window->isVisible() ? window : nullptr;
}

QWidget *frontWindow()
{
    if (QWidget *active = QApplication::activeWindow(); active && countsAsWindow(active) && isInFront(active))
        return active;
    QWidget *last = lastActiveWindow();
    return isInFront(last) ? last : nullptr;
}

void trackFrontWindow()
{
    static bool tracking = false;
    if (tracking || !qApp)
        return;
    tracking = true;
    // QApplication has taken the new active window when the signal comes. A window going
    // inactive (null) leaves the last one noted: that is the one the user was in.
    QObject::connect(qApp, &QGuiApplication::focusWindowChanged, qApp, [] {
        QWidget *active = QApplication::activeWindow();
        if (active && countsAsWindow(active))
            lastActiveWindow() = active;
    });
}

} // namespace halvane::WindowPlacement
