#pragma once

#include "services/automation/AgentActivityLog.h"

#include <QLabel>
#include <QList>
#include <QLocale>
#include <QWidget>

class QVBoxLayout;

namespace halvane {

// A label that wraps its plain text over at most `maximumLines` lines and cuts the last line
// at its end with an ellipsis when the text needs more.
class LineLimitedLabel final : public QLabel
{
    Q_OBJECT

public:
    LineLimitedLabel(const QString &text, int maximumLines, QWidget *parent = nullptr);

    QString fullText() const { return m_fullText; }
    int maximumLines() const { return m_maximumLines; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The lines shown at `width`, the last one cut when the text does not fit.
    QStringList visibleLines(int width) const;
    void refresh();

    QString m_fullText;
    int m_maximumLines;
};

// One logged automation call: status symbol, tool, optionally the VM, the summary, the error of
// a failed call, and the time. The row reads as one accessible element.
class AgentActivityRow final : public QWidget
{
    Q_OBJECT

public:
    AgentActivityRow(const AgentActivityEntry &entry, bool showsVM, QWidget *parent = nullptr);

    const AgentActivityEntry &entry() const { return m_entry; }
    QString symbolName() const { return m_symbolName; }
    QLabel *statusLabel() const { return m_status; }
    QLabel *toolLabel() const { return m_tool; }
    // Null when the row does not name a VM, a summary or an error.
    QLabel *vmLabel() const { return m_vm; }
    LineLimitedLabel *summaryLabel() const { return m_summary; }
    LineLimitedLabel *errorLabel() const { return m_error; }
    QLabel *dateLabel() const { return m_date; }

    // Abbreviated month, day, hour with the day-period marker, minutes and seconds, no year, in
    // the locale's order ("Mar 5, 2:07:09 PM" in American English), in local time.
    static QString dateText(const QDateTime &date, const QLocale &locale = QLocale());

protected:
    void changeEvent(QEvent *event) override;

private:
    void refreshSymbol();

    AgentActivityEntry m_entry;
    QString m_symbolName;
    QLabel *m_status;
    QLabel *m_tool;
    QLabel *m_vm = nullptr;
    LineLimitedLabel *m_summary = nullptr;
    LineLimitedLabel *m_error = nullptr;
    QLabel *m_date;
};

// The logged automation calls it is given, in the given order, one row each with a divider
// between rows. Choosing, ordering and cutting the entries is the caller's business; an empty
// list draws nothing.
class AgentActivityList final : public QWidget
{
    Q_OBJECT

public:
    explicit AgentActivityList(const QList<AgentActivityEntry> &entries, bool showsVM,
                               QWidget *parent = nullptr);

    const QList<AgentActivityEntry> &entries() const { return m_entries; }
    bool showsVM() const { return m_showsVM; }
    // Rebuilds the rows when the entries differ from those shown.
    void setEntries(const QList<AgentActivityEntry> &entries);

    // The rows and dividers in layout order.
    QList<AgentActivityRow *> rows() const;
    int dividerCount() const;

private:
    void rebuild();

    QList<AgentActivityEntry> m_entries;
    bool m_showsVM;
    QVBoxLayout *m_layout;
};

} // namespace halvane
