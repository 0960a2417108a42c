#include "views/components/AlertSizing.h"

#include "views/components/WindowPlacement.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>

#include <algorithm>

namespace halvane {

namespace {

// Qt's message box makes itself as narrow as its main text and wraps the informative text to
// that width, one word per line under a short VM name, and breaks words at hyphens and slashes
// ("dl-cdn.alpinelinux.org" came out split over two lines).
constexpr int alertReadableWidth = 380;
constexpr int alertWidestText = 640;

// The title as the window manager shows it: Qt adds the application's name to another title.
QString alertShownTitle(const QMessageBox *box)
{
    const QString application = QGuiApplication::applicationDisplayName();
    const QString title = box->windowTitle();
    if (title.isEmpty() || title == application)
        return application;
    return title.endsWith(application) ? title : title + QStringLiteral(" \u2014 ") + application;
}

class AlertFitter final : public QObject
{
public:
    explicit AlertFitter(QMessageBox *box) : QObject(box)
    {
        setObjectName(QStringLiteral("hvAlertFitter"));
        box->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Before the box's own show handling, which sizes it from its labels' minimum widths.
        if (event->type() == QEvent::Show)
            fitAlertToText(static_cast<QMessageBox *>(watched));
        return false;
    }
};

} // namespace

void fitAlertToText(QMessageBox *box)
{
    if (!box)
        return;
    const QScreen *screen = box->screen() ? box->screen() : QGuiApplication::primaryScreen();
    const int widest =
        screen ? std::min(alertWidestText, screen->availableGeometry().width() * 2 / 3) : alertWidestText;
    static const QRegularExpression space(QStringLiteral("\\s+"));
    // The texts share a column; the widest one decides its width.
    QLabel *widestText = nullptr;
    for (QLabel *label : box->findChildren<QLabel *>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
        if (label->text().isEmpty())
            continue;
        const QFontMetrics metrics = label->fontMetrics();
        int longestWord = 0;
        for (const QString &word : label->text().split(space, Qt::SkipEmptyParts))
            longestWord = std::max(longestWord, metrics.horizontalAdvance(word));
        int longestLine = 0;
        for (const QString &line : label->text().split(u'\n'))
            longestLine = std::max(longestLine, metrics.horizontalAdvance(line));
        // A short sentence on one line; a long one wrapped at a width that reads well.
        const int wanted = std::min(longestLine + 4, alertReadableWidth);
        label->setMinimumWidth(std::min(widest, std::max(wanted, longestWord + 4)));
        if (!widestText || label->minimumWidth() > widestText->minimumWidth())
            widestText = label;
    }
    // Room for the title bar: the title, the window's icon and its buttons.
    if (widestText && box->layout()) {
        const QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
        const int titleRoom = QFontMetrics(titleFont).horizontalAdvance(alertShownTitle(box))
                              + 3 * WindowPlacement::decorationAllowance;
        const int missing = std::min(titleRoom, widest) - box->layout()->totalMinimumSize().width();
        if (missing > 0)
            widestText->setMinimumWidth(widestText->minimumWidth() + missing);
    }
}

void fitAlertWhenShown(QMessageBox *box)
{
    if (box && !box->findChild<AlertFitter *>(QStringLiteral("hvAlertFitter"), Qt::FindDirectChildrenOnly))
        new AlertFitter(box);
}

} // namespace halvane
