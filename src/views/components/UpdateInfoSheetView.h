#pragma once

#include "viewmodels/UpdateInfoSheet.h"
#include "views/components/NavigationSheet.h"

#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

class QPushButton;

namespace halvane {

// One list of update texts (release notes, rollback guides, or the notes of a found update)
// as numbered cards, with "Open Download Page" for an available update that has an address.
// Texts come from outside and are shown as plain text. What closing means is the opener's
// business.
class UpdateInfoSheetView final : public NavigationSheet
{
    Q_OBJECT

public:
    // Opens an address in the desktop's browser; DesktopOpener when empty.
    using LinkOpener = std::function<void(const QUrl &url)>;

    UpdateInfoSheetView(UpdateInfoSheet sheet, const QString &title, const QStringList &items,
                        const std::optional<QUrl> &downloadURL, QWidget *parent = nullptr,
                        LinkOpener openLink = {});

    UpdateInfoSheet sheet() const { return m_sheet; }
    // Null unless the sheet offers the download.
    QPushButton *downloadButton() const { return m_download; }

private:
    UpdateInfoSheet m_sheet;
    QPushButton *m_download = nullptr;
};

} // namespace halvane
