#include "views/components/AlertSizing.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>

#include <algorithm>

namespace halvane {

namespace {

// Qt's message box wraps its labels at a fixed, narrow width and breaks words at hyphens and
// slashes, so "dl-cdn.alpinelinux.org" came out split over two lines.
constexpr int alertReadableWidth = 380;
constexpr int alertWidestText = 640;

} // namespace

void fitAlertToText(QMessageBox *box)
{
    if (!box)
        return;
    const QScreen *screen = box->screen() ? box->screen() : QGuiApplication::primaryScreen();
    const int widest =
        screen ? std::min(alertWidestText, screen->availableGeometry().width() * 2 / 3) : alertWidestText;
    static const QRegularExpression space(QStringLiteral("\\s+"));
    for (QLabel *label : box->findChildren<QLabel *>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
        if (label->text().isEmpty())
            continue;
        int longestWord = 0;
        for (const QString &word : label->text().split(space, Qt::SkipEmptyParts))
            longestWord = std::max(longestWord, label->fontMetrics().horizontalAdvance(word));
        const int wanted = label->text().size() > 60 ? alertReadableWidth : 0;
        label->setMinimumWidth(std::min(widest, std::max(wanted, longestWord + 4)));
    }
}

} // namespace halvane
