#include "views/MenuBarVMMenu.h"

#include "views/designsystem/HvIcons.h"

#include <QAction>
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMimeData>
#include <QSystemTrayIcon>
#include <QTimer>

namespace halvane {

namespace {

// Menu texts are shown verbatim: a "&" in a VM's name must not turn into a mnemonic.
QString menuBarVMMenuEscaped(const QString &text)
{
    QString escaped = text;
    escaped.replace(u'&', QStringLiteral("&&"));
    return escaped;
}

} // namespace

MenuBarVMMenu::MenuBarVMMenu(MenuBarVMMenuModel::Dependencies dependencies, bool showsTrayIcon, QObject *parent)
    : QObject(parent), m_menu(std::make_unique<QMenu>())
{
    if (!dependencies.copyText)
        dependencies.copyText = &MenuBarVMMenu::copyToClipboard;
    m_model = std::make_unique<MenuBarVMMenuModel>(std::move(dependencies));
    connect(m_model.get(), &MenuBarVMMenuModel::changed, this, &MenuBarVMMenu::scheduleRebuild);
    connect(m_menu.get(), &QMenu::aboutToShow, this, &MenuBarVMMenu::rebuild);
    if (showsTrayIcon) {
        m_tray = new QSystemTrayIcon(this);
        m_tray->setContextMenu(m_menu.get());
        m_tray->setToolTip(MenuBarStatusLabel::accessibilityLabel);
        // A click opens the menu too, as a pull-down from the status area.
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger && !m_menu->isVisible())
                m_menu->popup(QCursor::pos());
        });
    }
    rebuild();
    if (m_tray)
        m_tray->show();
}

MenuBarVMMenu::~MenuBarVMMenu()
{
    // The icon goes before the menu it shows.
    delete m_tray;
    m_tray = nullptr;
}

QIcon MenuBarVMMenu::statusIcon(const QString &symbolName)
{
    // The two states must look different, which a theme's single icon cannot promise.
    const QIcon bundled = hvBundledSymbolIcon(symbolName);
    return bundled.isNull() ? hvSymbolIcon(symbolName) : bundled;
}

void MenuBarVMMenu::copyToClipboard(const QString &text)
{
    auto *data = new QMimeData;
    data->setText(text);
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

void MenuBarVMMenu::scheduleRebuild()
{
    // Changes arrive while an action of this menu runs (a start registers its power action
    // before the triggered signal returns): the actions are replaced only afterwards.
    if (m_rebuildPending)
        return;
    m_rebuildPending = true;
    QTimer::singleShot(0, this, &MenuBarVMMenu::rebuild);
}

void MenuBarVMMenu::rebuild()
{
    m_rebuildPending = false;
    render(m_menu.get(), m_model->items());
    const QString symbol = m_model->statusSymbolName();
    if (symbol != m_shownSymbol) {
        m_shownSymbol = symbol;
        if (m_tray)
            m_tray->setIcon(statusIcon(symbol));
    }
}

void MenuBarVMMenu::render(QMenu *menu, const QList<MenuBarMenuItem> &items)
{
    for (QAction *action : menu->actions()) {
        menu->removeAction(action);
        // A submenu owns its action.
        if (QMenu *submenu = action->menu())
            submenu->deleteLater();
        else
            action->deleteLater();
    }
    for (const MenuBarMenuItem &item : items) {
        switch (item.kind) {
        case MenuBarMenuItem::Kind::divider:
            menu->addSeparator();
            break;
        case MenuBarMenuItem::Kind::text:
            menu->addAction(menuBarVMMenuEscaped(item.title))->setEnabled(false);
            break;
        case MenuBarMenuItem::Kind::button: {
            QAction *action = menu->addAction(menuBarVMMenuEscaped(item.title));
            action->setEnabled(item.enabled);
            if (item.shortcut == MenuBarMenuItem::Shortcut::quit)
                action->setShortcut(QKeySequence::Quit);
            const std::function<void()> run = item.action;
            QObject::connect(action, &QAction::triggered, action, [run] {
                if (run)
                    run();
            });
            break;
        }
        case MenuBarMenuItem::Kind::submenu: {
            auto *submenu = new QMenu(menuBarVMMenuEscaped(item.title), menu);
            render(submenu, item.children);
            menu->addMenu(submenu);
            break;
        }
        }
    }
}

} // namespace halvane
