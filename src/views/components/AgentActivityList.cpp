/*
 * Shows logged automation calls as a column of rows with one-pixel dividers between them.
 * LineLimitedLabel keeps the full text and recomputes the lines it shows on each resize or font
 * change, wrapping with QTextLayout and eliding the last allowed line. AgentActivityRow lays out
 * the symbol, tool, optional VM, summary, error and time, and redraws its symbol when the palette
 * changes. AgentActivityList rebuilds its layout when setEntries receives different entries,
 * keeping unchanged rows and reusing dividers.
 */
#include "views/components/AgentActivityList.h"

#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvTokens.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHash>
#include <QHBoxLayout>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

namespace halvane {

namespace {

// dividerCount recognises dividers by the object name set here, and rebuild treats any non-row
// widget in the layout as a divider.
class AgentActivityDivider final : public QWidget
{
public:
    explicit AgentActivityDivider(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("activityDivider"));
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Hv::systemColor(Hv::SystemColor::separator, palette()));
    }
};

// Pixels above and below each row's content.
constexpr int agentActivityRowPadding = 5;

} // namespace

// --- LineLimitedLabel ---

LineLimitedLabel::LineLimitedLabel(const QString &text, int maximumLines, QWidget *parent)
    : QLabel(parent), m_fullText(text), m_maximumLines(qMax(1, maximumLines))
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setAccessibleName(text);
    refresh();
}

QStringList LineLimitedLabel::visibleLines(int width) const
{
    QStringList lines;
    // Before the label has a width, or when the text is empty, the whole text counts as a single
    // line.
    if (width <= 0 || m_fullText.isEmpty())
        return {m_fullText};
    const QFontMetrics metrics(font());
    QTextLayout layout(m_fullText, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // The last allowed line gets the rest of the text with its newlines folded into spaces.
        // With maximumLines 2, the first laid-out line is kept and the second takes everything
        // after it. With maximumLines 1, the whole text is elided on the first pass. Text that
        // fits earlier ends the loop when no valid line remains.
        if (lines.size() == m_maximumLines - 1) {
            // The last allowed line takes the rest of the text, cut at its end.
            const QString rest = m_fullText.mid(line.textStart()).simplified();
            lines.append(metrics.elidedText(rest, Qt::ElideRight, width));
            break;
        }
        // trimmed drops the space left at a wrap point.
        lines.append(m_fullText.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

int LineLimitedLabel::heightForWidth(int width) const
{
    // The horizontal margins are removed so the count matches the lines refresh lays out inside
    // contentsRect.
    const int lineCount = qMax(1, int(visibleLines(width - contentsMargins().left() - contentsMargins().right()).size()));
    return lineCount * QFontMetrics(font()).lineSpacing() + contentsMargins().top()
        + contentsMargins().bottom();
}

QSize LineLimitedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    // The preferred width is the one-line text width capped at 360, plus 2. A 500-pixel text asks
    // for 362 pixels and the height of its wrapped lines at that width.
    const int width = qMin(metrics.horizontalAdvance(m_fullText), 360) + 2;
    return {width, heightForWidth(width)};
}

QSize LineLimitedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    // About four characters wide and one line high, so layouts may shrink the label well below its
    // hint.
    return {metrics.averageCharWidth() * 4, metrics.lineSpacing()};
}

void LineLimitedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    refresh();
}

void LineLimitedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        refresh();
}

void LineLimitedLabel::refresh()
{
    const int width = contentsRect().width();
    // Without a width, the full unwrapped text is shown.
    const QString shown = width > 0 ? visibleLines(width).join(QLatin1Char('\n')) : m_fullText;
    // Setting only changed text means a resize that yields the same lines causes no further
    // geometry update.
    if (shown != text()) {
        QLabel::setText(shown);
        updateGeometry();
    }
}

// --- AgentActivityRow ---

AgentActivityRow::AgentActivityRow(const AgentActivityEntry &entry, bool showsVM, QWidget *parent)
    : QWidget(parent), m_entry(entry)
{
    setObjectName(QStringLiteral("activityRow"));
    // The symbol is chosen once here, and refreshSymbol only recolours and redraws it.
    m_symbolName = entry.succeeded ? QStringLiteral("checkmark.circle") : QStringLiteral("xmark.octagon");

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, agentActivityRowPadding, 0, agentActivityRowPadding);
    row->setSpacing(8);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setAccessibleName(entry.succeeded ? tr("Succeeded") : tr("Failed"));
    row->addWidget(m_status, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(1);
    auto *headline = new QHBoxLayout;
    headline->setContentsMargins(0, 0, 0, 0);
    headline->setSpacing(4);
    m_tool = new QLabel(entry.tool, this);
    m_tool->setObjectName(QStringLiteral("tool"));
    m_tool->setTextFormat(Qt::PlainText);
    QFont toolFont = Hv::font(Hv::TextStyle::callout);
    toolFont.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    toolFont.setStyleHint(QFont::Monospace);
    m_tool->setFont(toolFont);
    headline->addWidget(m_tool, 0, Qt::AlignVCenter);
    // The VM label exists only when the list shows VMs and the entry names one. The accessible
    // name below checks m_vm for the same reason.
    if (showsVM && entry.vm) {
        m_vm = new QLabel(*entry.vm, this);
        m_vm->setObjectName(QStringLiteral("vm"));
        m_vm->setTextFormat(Qt::PlainText);
        m_vm->setFont(Hv::font(Hv::TextStyle::caption));
        Hv::setForegroundStyle(m_vm, Hv::SystemColor::secondaryLabel);
        headline->addWidget(m_vm, 0, Qt::AlignVCenter);
    }
    headline->addStretch(1);
    texts->addLayout(headline);

    if (!entry.summary.isEmpty()) {
        m_summary = new LineLimitedLabel(entry.summary, 2, this);
        m_summary->setObjectName(QStringLiteral("summary"));
        QFont summaryFont = Hv::font(Hv::TextStyle::caption);
        summaryFont.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
        summaryFont.setStyleHint(QFont::Monospace);
        m_summary->setFont(summaryFont);
        Hv::setForegroundStyle(m_summary, Hv::SystemColor::secondaryLabel);
        texts->addWidget(m_summary);
    }
    // The error line appears only for failed calls that carry an error text.
    if (!entry.succeeded && entry.error) {
        m_error = new LineLimitedLabel(*entry.error, 2, this);
        m_error->setObjectName(QStringLiteral("error"));
        m_error->setFont(Hv::font(Hv::TextStyle::caption));
        Hv::setForegroundStyle(m_error, Hv::SystemColor::red);
        texts->addWidget(m_error);
    }
    row->addLayout(texts, 1);
    row->addSpacing(8);

    m_date = new QLabel(dateText(entry.date), this);
    m_date->setObjectName(QStringLiteral("date"));
    m_date->setTextFormat(Qt::PlainText);
    m_date->setFont(Hv::monospacedDigits(Hv::font(Hv::TextStyle::caption)));
    Hv::setForegroundStyle(m_date, Hv::SystemColor::secondaryLabel);
    row->addWidget(m_date, 0, Qt::AlignTop);

    // One accessible element for the whole call.
    QStringList spoken{m_status->accessibleName(), entry.tool};
    if (m_vm)
        spoken.append(*entry.vm);
    if (m_summary)
        spoken.append(entry.summary);
    if (m_error)
        spoken.append(*entry.error);
    spoken.append(m_date->text());
    setAccessibleName(spoken.join(QStringLiteral(", ")));

    // Must run after m_tool exists, because the symbol's height comes from the tool label's font.
    refreshSymbol();
}

QString AgentActivityRow::dateText(const QDateTime &date, const QLocale &locale)
{
    const QDateTime local = date.toLocalTime();
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // When the short format lacks seconds, ":ss" is inserted right after the minutes, so "h:mm AP"
    // becomes "h:mm:ss AP". A format without "mm" stays unchanged.
    if (!timeFormat.contains(QLatin1String("ss"))) {
        const qsizetype minutes = timeFormat.indexOf(QLatin1String("mm"));
        if (minutes >= 0)
            timeFormat.insert(minutes + 2, QStringLiteral(":ss"));
    }
    // The date part always uses the pattern "MMM d" with the locale's month names.
    return locale.toString(local.date(), QStringLiteral("MMM d")) + QStringLiteral(", ")
        + locale.toString(local.time(), timeFormat);
}

void AgentActivityRow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The symbol pixmap has its colour drawn into it, so a palette change needs a new pixmap.
    if (event->type() == QEvent::PaletteChange)
        refreshSymbol();
}

void AgentActivityRow::refreshSymbol()
{
    const Hv::SystemColor color = m_entry.succeeded ? Hv::SystemColor::secondaryLabel : Hv::SystemColor::red;
    // The pixmap is sized to the tool font's height at the screen's device pixel ratio.
    m_status->setPixmap(hvSymbolPixmap(m_symbolName, QFontMetrics(m_tool->font()).height(),
                                       Hv::systemColor(color, palette()), devicePixelRatioF()));
}

// --- AgentActivityList ---

AgentActivityList::AgentActivityList(const QList<AgentActivityEntry> &entries, bool showsVM, QWidget *parent)
    : QWidget(parent), m_entries(entries), m_showsVM(showsVM), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    rebuild();
}

void AgentActivityList::setEntries(const QList<AgentActivityEntry> &entries)
{
    // An equal list leaves every row and divider untouched.
    if (entries == m_entries)
        return;
    m_entries = entries;
    rebuild();
}

void AgentActivityList::rebuild()
{
    // A client's calls move the list along by a row or two at a time: rows whose entry is still
    // shown are kept (building a row lays out its texts and draws its symbol), only the new
    // entries get rows of their own, and the dividers are reused.
    QHash<QUuid, AgentActivityRow *> spare;
    QList<QWidget *> dividers;
    // Emptying the layout files each row under its entry id. A second row with the same id is
    // deleted at once, and non-row widgets are collected as dividers.
    while (QLayoutItem *item = m_layout->takeAt(0)) {
        if (auto *row = qobject_cast<AgentActivityRow *>(item->widget())) {
            if (spare.contains(row->entry().id))
                delete row;
            else
                spare.insert(row->entry().id, row);
        } else if (QWidget *widget = item->widget()) {
            dividers.append(widget);
        }
        delete item;
    }
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        const AgentActivityEntry &entry = m_entries.at(i);
        AgentActivityRow *row = spare.take(entry.id);
        // A kept row whose entry changed is replaced, because a row reads its entry only when it
        // is built.
        if (row && row->entry() != entry) {
            delete row;
            row = nullptr;
        }
        m_layout->addWidget(row ? row : new AgentActivityRow(entry, m_showsVM, this));
        // Dividers go only between rows: three entries give three rows and two dividers.
        if (i != m_entries.size() - 1)
            m_layout->addWidget(dividers.isEmpty() ? new AgentActivityDivider(this) : dividers.takeLast());
    }
    // Deletes the rows of entries no longer shown and any dividers left over.
    qDeleteAll(spare);
    qDeleteAll(dividers);
    updateGeometry();
}

QList<AgentActivityRow *> AgentActivityList::rows() const
{
    QList<AgentActivityRow *> result;
    for (int i = 0; i < m_layout->count(); ++i) {
        if (auto *row = qobject_cast<AgentActivityRow *>(m_layout->itemAt(i)->widget()))
            result.append(row);
    }
    return result;
}

int AgentActivityList::dividerCount() const
{
    int count = 0;
    for (int i = 0; i < m_layout->count(); ++i) {
        QWidget *widget = m_layout->itemAt(i)->widget();
        if (widget && widget->objectName() == QLatin1String("activityDivider"))
            ++count;
    }
    return count;
}

} // namespace halvane
