#pragma once

#include "core/json/JsonValue.h"
#include "views/ProductNoticeSheetView.h"

#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QUrl>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace halvane {

// The About tab: the application's icon, name, version and build and one-line description,
// the product notices as sheets, and links to the product's web pages.
class AboutSettingsView final : public QScrollArea
{
    Q_OBJECT

public:
    struct Link
    {
        QString label;
        QUrl url;
    };

    // `infoDictionary` holds the build's version keys (the build's own when absent); `openLink`
    // opens an https address in the browser (DesktopOpener when empty).
    explicit AboutSettingsView(std::optional<JsonObject> infoDictionary = std::nullopt,
                               NoticeLinkOpener openLink = {}, QWidget *parent = nullptr);

    // "2.3.1 (417)" from the build's facts, with "1.0.0" and "1" for missing keys.
    QString appVersion() const { return m_appVersion; }
    QLabel *versionLabel() const { return m_version; }
    QList<QPushButton *> noticeButtons() const { return m_noticeButtons; }
    QList<QPushButton *> linkButtons() const { return m_linkButtons; }
    ProductNoticeSheetView *activeSheet() const { return m_activeSheet.data(); }

    void showNotice(ProductNoticeSheet sheet);

    // The product's pages, in the order they are listed.
    static QList<Link> links();

private:
    QString m_appVersion;
    NoticeLinkOpener m_openLink;
    QLabel *m_version;
    QList<QPushButton *> m_noticeButtons;
    QList<QPushButton *> m_linkButtons;
    QPointer<ProductNoticeSheetView> m_activeSheet;
};

} // namespace halvane
