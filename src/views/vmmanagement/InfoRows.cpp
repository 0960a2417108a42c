/*
 * Builds labelled value rows: a fixed-width label in the secondary colour beside a value that
 * either wraps or is elided in the middle. The copyable form adds one or two buttons that put a
 * string captured at construction on the clipboard. So a copy is always the full string given,
 * never the shortened text on screen. A button's help text also serves as its accessible name.
 */
#include "views/vmmanagement/InfoRows.h"

#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTextLabel.h"
#include "views/designsystem/HvTokens.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QToolButton>

namespace halvane {

namespace {

constexpr int infoRowsLabelWidth = 120;

QLabel *infoRowsLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("infoRowLabel"));
    label->setTextFormat(Qt::PlainText);
    label->setFont(Hv::font(Hv::TextStyle::body));
    // The fixed 120-pixel width keeps the values of stacked rows starting at the same column.
    label->setFixedWidth(infoRowsLabelWidth);
    Hv::setForegroundStyle(label, Hv::SystemColor::secondaryLabel);
    return label;
}

QToolButton *infoRowsButton(const QString &symbol, const QString &help, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setIcon(hvSymbolIcon(symbol));
    button->setAutoRaise(true);
    button->setToolTip(help);
    button->setAccessibleName(help);
    return button;
}

} // namespace

InfoRow::InfoRow(const QString &label, const QString &value, QWidget *parent, Overflow overflow) : QWidget(parent)
{
    setObjectName(QStringLiteral("infoRow"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Top alignment keeps the label beside the first line when a wrapped value runs over several
    // lines.
    layout->addWidget(infoRowsLabel(label, this), 0, Qt::AlignTop);
    if (overflow == Overflow::wrap) {
        m_value = hvTextLabel(value, Hv::TextStyle::body, std::nullopt, this);
        m_value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    } else {
        // In the elided form the value takes the body font explicitly, the same style the wrapped
        // form is built with.
        m_value = new MiddleElidedLabel(value, this);
        m_value->setFont(Hv::font(Hv::TextStyle::body));
    }
    m_value->setObjectName(QStringLiteral("infoRowValue"));
    layout->addWidget(m_value, 1);
}

CopyableInfoRow::CopyableInfoRow(const QString &label, const QString &value,
                                 const std::optional<std::pair<QString, QString>> &secondaryCopy, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("copyableInfoRow"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(infoRowsLabel(label, this));
    m_value = new MiddleElidedLabel(value, this);
    m_value->setObjectName(QStringLiteral("infoRowValue"));
    m_value->setFont(Hv::font(Hv::TextStyle::body));
    m_value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_value, 1);
    // The label text is put into the help text, so each copy button is announced with what it
    // copies.
    m_copy = infoRowsButton(QStringLiteral("doc.on.doc"), tr("Copy %1").arg(label), this);
    m_copy->setObjectName(QStringLiteral("copyButton"));
    // value is captured by copy, so the full text is copied even while the label shows it elided.
    connect(m_copy, &QToolButton::clicked, this, [value] { copyToClipboard(value); });
    layout->addWidget(m_copy);
    if (secondaryCopy) {
        m_secondary = infoRowsButton(QStringLiteral("terminal"), secondaryCopy->first, this);
        m_secondary->setObjectName(QStringLiteral("secondaryCopyButton"));
        // The string is copied out of the optional pair first, so the lambda holds its own QString
        // after the constructor returns.
        const QString copied = secondaryCopy->second;
        connect(m_secondary, &QToolButton::clicked, this, [copied] { copyToClipboard(copied); });
        layout->addWidget(m_secondary);
    }
}

void CopyableInfoRow::copyToClipboard(const QString &text)
{
    auto *data = new QMimeData;
    data->setText(text);
    // Clearing first drops every format held before; the clipboard takes ownership of the new
    // QMimeData.
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setMimeData(data);
}

} // namespace halvane
