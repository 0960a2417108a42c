#include "views/components/AppWindowLayout.h"

#include "views/designsystem/HvTokens.h"

#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace halvane::AppWindowLayouts {

QSize minimumSize(AppWindowLayout layout)
{
    return layout == AppWindowLayout::onboarding ? QSize(720, 620) : QSize(960, 600);
}

QSize maximumSize(AppWindowLayout layout)
{
    return layout == AppWindowLayout::onboarding ? QSize(720, 620)
                                                 : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

QSize targetSize(AppWindowLayout layout)
{
    return layout == AppWindowLayout::onboarding ? QSize(720, 620) : QSize(1200, 800);
}

bool keepsSize(AppWindowLayout layout, const QSizeF &current)
{
    const QSize target = targetSize(layout);
    if (current.width() == target.width() && current.height() == target.height())
        return true;
    return layout == AppWindowLayout::main && !(current.width() < 960) && !(current.height() < 600);
}

void apply(AppWindowLayout layout, QWidget *window)
{
    if (!window)
        return;
    // The decision reads the size the window had: Qt enforces new limits at once, which would
    // pass a too-small window off as one of exactly the minimum.
    const QSize current = window->size();
    const QPointF centre = QRectF(window->geometry()).center();
    window->setMinimumSize(minimumSize(layout));
    window->setMaximumSize(maximumSize(layout));
    if (keepsSize(layout, current))
        return;
    const QSize target = targetSize(layout);
    QRect frame(qRound(centre.x() - target.width() * 0.5), qRound(centre.y() - target.height() * 0.5),
                target.width(), target.height());
    // Without a window manager nothing keeps the grown window on the screen; keep it there
    // where it fits.
    if (const QScreen *screen = window->screen()) {
        const QRect available = screen->availableGeometry();
        if (frame.width() <= available.width())
            frame.moveLeft(qBound(available.left(), frame.left(), available.right() - frame.width() + 1));
        if (frame.height() <= available.height())
            frame.moveTop(qBound(available.top(), frame.top(), available.bottom() - frame.height() + 1));
    }
    if (!window->isVisible()) {
        // Not placed yet: the window system centres a new window itself.
        window->resize(target);
        return;
    }
    if (!Hv::animationsEnabled(window)) {
        window->setGeometry(frame);
        return;
    }
    auto *animation = new QPropertyAnimation(window, "geometry", window);
    animation->setDuration(250);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setEndValue(frame);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void schedule(AppWindowLayout layout, QWidget *window)
{
    QPointer<QWidget> guard(window);
    QTimer::singleShot(0, window, [layout, guard] {
        if (guard)
            apply(layout, guard);
    });
}

} // namespace halvane::AppWindowLayouts
