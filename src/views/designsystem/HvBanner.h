#pragma once

#include "views/designsystem/HvTokens.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace halvane {

// The full-width strip above the detail column that reports a condition of the whole
// application: the kind's symbol and colour, one message (plain text, wrapped, never cut)
// and at most one action button, shown only when both a label and an action are given. A
// divider ends every banner. The banner never removes itself.
class HvBanner final : public QWidget
{
    Q_OBJECT

public:
    enum class Kind { error, warning, info };
    Q_ENUM(Kind)

    HvBanner(Kind kind, const QString &message, const std::optional<QString> &actionLabel = {},
             std::function<void()> action = {}, QWidget *parent = nullptr);

    Kind kind() const { return m_kind; }
    QString message() const;
    QLabel *messageLabel() const { return m_message; }
    // Null unless both a label and an action were given.
    QPushButton *actionButton() const { return m_button; }

    static QString symbolName(Kind kind);
    static Hv::SystemColor kindColor(Kind kind);

    static constexpr int horizontalPadding = 16;
    static constexpr int verticalPadding = 8;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refreshIcon();

    Kind m_kind;
    QLabel *m_icon;
    QLabel *m_message;
    QPushButton *m_button = nullptr;
    std::function<void()> m_action;
};

} // namespace halvane
