#pragma once

#include "viewmodels/RequirementStatusEntry.h"
#include "views/ProductInfoCatalog.h"
#include "views/components/NavigationSheet.h"

#include <QList>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <optional>

class QPlainTextEdit;
class QPushButton;

namespace halvane {

class HvTextPill;

// Which product notice a sheet shows.
enum class ProductNoticeSheet { systemRequirements, legalNotices, openSource };

QString toString(ProductNoticeSheet sheet);
std::optional<ProductNoticeSheet> productNoticeSheetFromString(const QString &text);
QString title(ProductNoticeSheet sheet);

// Opens an address in the desktop's browser; DesktopOpener when empty.
using NoticeLinkOpener = std::function<void(const QUrl &url)>;

// The status pill of a requirement: "Required" without a status, else the check's result.
HvTextPill *makeRequirementStatusPill(const std::optional<CheckStatus> &status, QWidget *parent = nullptr);
QString requirementStatusLabel(const std::optional<CheckStatus> &status);

// The full text of one licence, selectable, over the notice sheet.
class OpenSourceLicenseSheetView final : public NavigationSheet
{
    Q_OBJECT

public:
    OpenSourceLicenseSheetView(const OpenSourceEntry &entry, QWidget *parent = nullptr);

    QPlainTextEdit *textView() const { return m_text; }

private:
    QPlainTextEdit *m_text;
};

// The open-source acknowledgements: one card per entry with its links and licence button.
class OpenSourceNoticesContentView final : public QWidget
{
    Q_OBJECT

public:
    OpenSourceNoticesContentView(const QList<OpenSourceEntry> &entries, NoticeLinkOpener openLink = {},
                                 QWidget *parent = nullptr);

    // The licence sheet shown, if any.
    OpenSourceLicenseSheetView *licenseSheet() const { return m_licenseSheet.data(); }
    void showLicense(const OpenSourceEntry &entry);

private:
    QPointer<OpenSourceLicenseSheetView> m_licenseSheet;
};

// A product notice in a sheet: the system requirements with their status pills, the legal
// notices, or the open-source acknowledgements. Texts are shown as they are.
class ProductNoticeSheetView final : public NavigationSheet
{
    Q_OBJECT

public:
    ProductNoticeSheetView(ProductNoticeSheet sheet, const QList<RequirementStatusEntry> &requirementEntries,
                           QWidget *parent = nullptr, NoticeLinkOpener openLink = {});

    ProductNoticeSheet sheet() const { return m_sheet; }
    // Null unless this is the open-source sheet.
    OpenSourceNoticesContentView *openSourceContent() const { return m_openSource; }

private:
    ProductNoticeSheet m_sheet;
    OpenSourceNoticesContentView *m_openSource = nullptr;
};

} // namespace halvane
