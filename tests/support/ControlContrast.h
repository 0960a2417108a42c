#pragma once

// Whether the standard controls of a window can be seen: WCAG 2.1's 3:1 for the edge or the
// indicator of a control against the surface it sits on (success criterion 1.4.11), measured
// from the grabbed pixels. Include only from tests under views/.

#include "support/PinnedWidgets.h"

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStringList>
#include <QTextEdit>

namespace halvane::test {

// Which part of `control` shows where it is, in `control`'s coordinates: a check box's or a
// radio button's indicator, the whole frame of a field, a text area, a spin box or a combo box.
// Empty for widgets that are not such controls or draw no frame.
inline QRect controlEdgeArea(QWidget *control)
{
    if (qobject_cast<QCheckBox *>(control) || qobject_cast<QRadioButton *>(control)) {
        QStyleOptionButton option;
        option.initFrom(control);
        return control->style()->subElementRect(qobject_cast<QCheckBox *>(control) ? QStyle::SE_CheckBoxIndicator
                                                                                   : QStyle::SE_RadioButtonIndicator,
                                                &option, control);
    }
    if (auto *field = qobject_cast<QLineEdit *>(control)) {
        // The editor inside a spin box or an editable combo box is drawn by its owner.
        if (!field->hasFrame() || qobject_cast<QAbstractSpinBox *>(field->parentWidget())
            || qobject_cast<QComboBox *>(field->parentWidget()))
            return {};
        return field->rect();
    }
    if (qobject_cast<QPlainTextEdit *>(control) || qobject_cast<QTextEdit *>(control))
        return static_cast<QFrame *>(control)->frameShape() == QFrame::NoFrame ? QRect() : control->rect();
    if (auto *spin = qobject_cast<QAbstractSpinBox *>(control))
        return spin->hasFrame() ? spin->rect() : QRect();
    if (auto *combo = qobject_cast<QComboBox *>(control))
        return combo->hasFrame() ? combo->rect() : QRect();
    return {};
}

inline QString controlName(QWidget *control)
{
    QString text;
    if (auto *button = qobject_cast<QAbstractButton *>(control))
        text = button->text();
    else if (auto *field = qobject_cast<QLineEdit *>(control))
        text = field->placeholderText();
    else if (auto *area = qobject_cast<QPlainTextEdit *>(control))
        text = area->placeholderText();
    return QStringLiteral("%1 \"%2\" (%3)")
        .arg(QString::fromLatin1(control->metaObject()->className()), text, control->objectName());
}

// Every check box, radio button, field, text area, spin box, combo box and slider shown in
// `top`, as `top` draws it now: an enabled control's edge or indicator reaches 3:1 against the
// surface around it along nearly all of every side (a slider's groove and handle stand out over
// at least its width in pixels); a disabled one's reaches `disabledRatio`, seen but dimmer.
// Returns what falls short, one line each; `measured` counts the controls looked at.
inline QStringList controlsFallingShort(QWidget *top, int *measured = nullptr, double disabledRatio = 1.8)
{
    const QImage image = grabAt1x(top);
    QStringList failures;
    int count = 0;
    const QList<QWidget *> widgets = top->findChildren<QWidget *>();
    for (QWidget *control : widgets) {
        if (!control->isVisibleTo(top) || control->visibleRegion().boundingRect() != control->rect())
            continue;
        const double ratio = control->isEnabled() ? 3.0 : disabledRatio;
        const QPoint offset = control->mapTo(top, QPoint());
        if (qobject_cast<QSlider *>(control)) {
            const QRect area = control->rect().translated(offset);
            const QColor surface = surroundingColor(image, area);
            int standing = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    standing += contrastRatio(image.pixelColor(x, y), surface) >= ratio ? 1 : 0;
            ++count;
            if (standing < area.width())
                failures.append(QStringLiteral("%1: %2 pixels reach %3:1 against %4")
                                    .arg(controlName(control))
                                    .arg(standing)
                                    .arg(ratio)
                                    .arg(QString::fromLatin1(describe(surface))));
            continue;
        }
        const QRect local = controlEdgeArea(control);
        if (local.isEmpty())
            continue;
        const QRect area = local.translated(offset);
        const QColor surface = surroundingColor(image, area);
        double best = 1;
        // A radio button's ring is round: from the middle of each side, look as far as the centre.
        const int depth = qobject_cast<QRadioButton *>(control) ? area.height() / 2 : 3;
        const double share = edgeShareReaching(image, area, surface, ratio, &best, depth);
        ++count;
        if (share < 0.8)
            failures.append(QStringLiteral("%1: %2 % of its weakest side reaches %3:1 against %4 (best %5:1)")
                                .arg(controlName(control))
                                .arg(qRound(share * 100))
                                .arg(ratio)
                                .arg(QString::fromLatin1(describe(surface)))
                                .arg(best, 0, 'f', 2));
    }
    if (measured)
        *measured = count;
    return failures;
}

} // namespace halvane::test
