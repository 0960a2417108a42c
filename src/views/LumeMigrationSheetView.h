#pragma once

#include "services/backup/LumeMigrationService.h"

#include <QDialog>
#include <QList>

#include <functional>

class QLabel;
class QPushButton;

namespace halvane {

class MacSheetLayout;

// What migrating the VMs of earlier versions did, one card per VM, and, when some may lie in a
// folder we cannot read, a banner whose button asks the presenter to let the user grant it.
// With no results and such a folder the sheet only asks for access ("prompt mode"). It shows
// what it was built with; the presenter builds a new one when the results change.
class LumeMigrationSheetView final : public QDialog
{
    Q_OBJECT

public:
    LumeMigrationSheetView(QList<LumeMigrationResult> results, bool needsAuthorization,
                           std::function<void()> onAuthorize, QWidget *parent = nullptr);

    bool isPromptMode() const { return m_results.isEmpty() && m_needsAuthorization; }
    MacSheetLayout *sheetLayout() const { return m_layout; }
    // Null without the banner.
    QWidget *authorizationBanner() const { return m_banner; }
    // The result cards in the order of the results.
    const QList<QWidget *> &resultCards() const { return m_cards; }
    QPushButton *okButton() const { return m_ok; }

    // The second line of a result card; a reason is put in after the wording is looked up.
    static QString outcomeText(const LumeMigrationOutcome &outcome);

    static constexpr int sheetWidth = 480;

private:
    QWidget *makeBanner(QWidget *parent);
    QWidget *makeCard(const LumeMigrationResult &result, int position, QWidget *parent);

    QList<LumeMigrationResult> m_results;
    bool m_needsAuthorization;
    std::function<void()> m_onAuthorize;
    MacSheetLayout *m_layout;
    QWidget *m_banner = nullptr;
    QList<QWidget *> m_cards;
    QPushButton *m_ok;
};

} // namespace halvane
