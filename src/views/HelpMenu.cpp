/*
 * Appends a Help menu whose two actions do no work of their own: each only forwards a settings tab
 * to the caller's callback, which is copied into both lambdas.
 */
#include "views/HelpMenu.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

namespace halvane {

QMenu *installHelpMenu(QMenuBar *menuBar, OpenSettingsTab openSettingsTab)
{
    QMenu *menu = menuBar->addMenu(QMenuBar::tr("&Help"));
    menu->setObjectName(QStringLiteral("helpMenu"));
    QAction *diagnostics = menu->addAction(QMenuBar::tr("Diagnostics"));
    diagnostics->setObjectName(QStringLiteral("diagnosticsAction"));
    QObject::connect(diagnostics, &QAction::triggered, menu,
                     [openSettingsTab] { openSettingsTab(AppState::SettingsTab::diagnostics); });
    menu->addSeparator();
    QAction *about = menu->addAction(QMenuBar::tr("About Halvane"));
    about->setObjectName(QStringLiteral("aboutAction"));
    // AboutRole lets Qt move this action into the application menu on platforms that have one; the
    // triggered connection still applies there.
    about->setMenuRole(QAction::AboutRole);
    QObject::connect(about, &QAction::triggered, menu, [openSettingsTab] { openSettingsTab(AppState::SettingsTab::about); });
    return menu;
}

} // namespace halvane
