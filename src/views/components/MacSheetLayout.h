#pragma once

#include <QWidget>

#include <optional>

class QHBoxLayout;
class QLabel;

namespace halvane {

// The standard frame of the application's sheets (window-modal dialogs): a header with an
// optional symbol tile, the title and an optional message that wraps; a divider; the
// content, top-leading, with no padding of its own; a divider; and the footer bar holding
// the sheet's buttons. It does not size the sheet or scroll; the sheet does both. Put it in
// the dialog with a zero-margin layout.
class MacSheetLayout final : public QWidget
{
    Q_OBJECT

public:
    // Takes ownership of `content` and `footer` (either may be null). An empty message shows
    // none; an absent icon shows no tile.
    MacSheetLayout(const QString &title, const std::optional<QString> &message,
                   const std::optional<QString> &icon, QWidget *content, QWidget *footer,
                   QWidget *parent = nullptr);
    // The content takes all the height between the header and the footer instead of its own:
    // for content that scrolls, which would otherwise leave a gap above the footer while its
    // scroll area cuts off what it holds.
    void setContentFillsHeight();

    QLabel *titleLabel() const { return m_title; }
    // Null without a message.
    QLabel *messageLabel() const { return m_message; }
    // Null without an icon.
    QWidget *symbolTile() const { return m_tile; }
    QWidget *header() const { return m_header; }
    QWidget *content() const { return m_content; }
    QWidget *footerBar() const { return m_footerBar; }

    static constexpr int tileSide = 36;

private:
    QWidget *m_header;
    QWidget *m_tile = nullptr;
    QLabel *m_title;
    QLabel *m_message = nullptr;
    QWidget *m_content;
    QWidget *m_footerBar;
};

} // namespace halvane
