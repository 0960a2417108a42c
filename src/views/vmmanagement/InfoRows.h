#pragma once

#include "views/vmmanagement/ParallelsImportSheet.h"

#include <QWidget>

#include <optional>
#include <utility>

class QToolButton;

namespace halvane {

// A labelled value: on one line, shortened in the middle where it does not fit, or wrapped
// over as many lines as it needs.
class InfoRow final : public QWidget
{
    Q_OBJECT

public:
    enum class Overflow { elideMiddle, wrap };

    InfoRow(const QString &label, const QString &value, QWidget *parent = nullptr,
            Overflow overflow = Overflow::elideMiddle);
    QLabel *valueLabel() const { return m_value; }

private:
    QLabel *m_value;
};

// A labelled value with a copy button and, when given, a second copy button (its help text and
// what it copies). Both replace the clipboard's content with one plain text.
class CopyableInfoRow final : public QWidget
{
    Q_OBJECT

public:
    CopyableInfoRow(const QString &label, const QString &value,
                    const std::optional<std::pair<QString, QString>> &secondaryCopy, QWidget *parent = nullptr);
    MiddleElidedLabel *valueLabel() const { return m_value; }
    QToolButton *copyButton() const { return m_copy; }
    QToolButton *secondaryButton() const { return m_secondary; }

    static void copyToClipboard(const QString &text);

private:
    MiddleElidedLabel *m_value;
    QToolButton *m_copy;
    QToolButton *m_secondary = nullptr;
};

} // namespace halvane
