/*
 * Shows a QEMU guest's screen through one session object, built after a system pasteboard and a
 * clipboard bridge and handed each earlier object as a raw pointer. The view stacks a waiting
 * page, an unavailable page and the guest view, and layers the connection-lost and driver notices
 * over them in the same grid cell. All three session signals that bear on the picture go through
 * refresh(), which derives State from two facts, whether a frame exists and whether a failure
 * reason is set, and then picks the page, the notices and which actions are enabled. The session
 * connects on a show that is not spontaneous, and disconnects on such a hide and in the
 * destructor. A timer polls the accelerated-driver status function only when one was given, and
 * file-drop changes drive the overlay panel and its delayed clearing.
 */
#include "views/vmdisplay/VNCDisplayView.h"

#include "core/settings/UserDefaults.h"
#include "engine/qemu/WindowsDriversDisc.h"
#include "engine/qemu/vnc/GuestClipboardBridge.h"
#include "viewmodels/VMCommandActions.h"
#include "views/designsystem/HvIcons.h"
#include "views/vmdisplay/FileDropOverlay.h"
#include "views/vmdisplay/SystemPasteboard.h"
#include "views/vmdisplay/VNCGuestView.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QClipboard>
#include <QCursor>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Both notices use this frame; the 560 px cap keeps a notice from spanning a wide display, and the
// grid centres it at the top.
QWidget *vncDisplayViewNoticeFrame(QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("VNCDisplayNotice"));
    frame->setAutoFillBackground(true);
    frame->setStyleSheet(QStringLiteral("#VNCDisplayNotice { border-radius: 10px; background: palette(window); }"));
    frame->setMaximumWidth(560);
    return frame;
}

// A 24 px label holding the symbol drawn at 22 px in the given colour, used as a notice's leading
// icon.
QLabel *vncDisplayViewIcon(const QString &symbol, const QColor &color, QWidget *parent)
{
    auto *icon = new QLabel(parent);
    hvShowSymbol(icon, symbol, 22, hvSymbolColor(HvDynamicColor(color)));
    icon->setFixedSize(24, 24);
    return icon;
}

// Plain text keeps a failure reason from being read as markup; scale multiplies the point size, so
// 1.3 on a 10 pt font gives 13 pt, while 1.0 leaves the font untouched.
QLabel *vncDisplayViewText(const QString &text, QWidget *parent, double scale = 1.0)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (scale != 1.0) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * scale);
        label->setFont(font);
    }
    return label;
}

// Colour of the icon on both notices.
const QColor vncDisplayViewOrange(0xFF, 0x95, 0x00);

} // namespace

// Built once on first call and returned by reference, so every caller shares the same list.
const QList<GuestKey> &VNCDisplayView::controlAltDelete()
{
    static const QList<GuestKey> keys{{0xFFE3, 59}, {0xFFE9, 58}, {0xFFFF, 117}};
    return keys;
}

// Both lists are function-local statics built on first call, so tr() runs once and the labels keep
// the language that was active at that moment.
const QList<VNCDisplayView::KeyCombination> &VNCDisplayView::keyCombinations(VMOSType os)
{
    // A Linux guest's installers and rescue shells live on the kernel's text consoles; its
    // desktops take the same window keys as Windows, but have no Task Manager, Run or
    // Explorer.
    static const QList<KeyCombination> linuxCombinations{
        {tr("Switch App (Alt+Tab)"), {{0xFFE9, 58}, {0xFF09, 48}}},
        {tr("Close Window (Alt+F4)"), {{0xFFE9, 58}, {0xFFC1, 118}}},
        {QString(), {}},
        {tr("Console 1 (Ctrl+Alt+F1)"), {{0xFFE3, 59}, {0xFFE9, 58}, {0xFFBE, 122}}},
        {tr("Console 2 (Ctrl+Alt+F2)"), {{0xFFE3, 59}, {0xFFE9, 58}, {0xFFBF, 120}}},
        {tr("Console 3 (Ctrl+Alt+F3)"), {{0xFFE3, 59}, {0xFFE9, 58}, {0xFFC0, 99}}},
        {tr("Console 4 (Ctrl+Alt+F4)"), {{0xFFE3, 59}, {0xFFE9, 58}, {0xFFC1, 118}}},
        {tr("Console 5 (Ctrl+Alt+F5)"), {{0xFFE3, 59}, {0xFFE9, 58}, {0xFFC2, 96}}},
        {tr("Console 6 (Ctrl+Alt+F6)"), {{0xFFE3, 59}, {0xFFE9, 58}, {0xFFC3, 97}}},
    };
    // Every other system, Windows included, gets the Windows list.
    if (os == VMOSType::linux)
        return linuxCombinations;
    static const QList<KeyCombination> combinations{
        {tr("Task Manager (Ctrl+Shift+Esc)"), {{0xFFE3, 59}, {0xFFE1, 56}, {0xFF1B, 53}}},
        {tr("Switch App (Alt+Tab)"), {{0xFFE9, 58}, {0xFF09, 48}}},
        {tr("Close Window (Alt+F4)"), {{0xFFE9, 58}, {0xFFC1, 118}}},
        {QString(), {}},
        {tr("Lock Windows (Win+L)"), {{0xFFEB, 55}, {0x6C, 37}}},
        {tr("Run (Win+R)"), {{0xFFEB, 55}, {0x72, 15}}},
        {tr("File Explorer (Win+E)"), {{0xFFEB, 55}, {0x65, 14}}},
    };
    return combinations;
}

VNCDisplayView::VNCDisplayView(Arguments arguments, UserDefaults &defaults, QWidget *parent,
                               VNCSession::ConnectorFactory connectorFactory)
    : QWidget(parent), m_arguments(std::move(arguments)), m_defaults(defaults)
{
    // Order matters: the bridge points at the pasteboard and the session at the bridge, and the
    // members are declared in this same order, so they are destroyed in reverse and no pointer
    // outlives its target.
    m_pasteboard = std::make_unique<SystemPasteboard>(QApplication::clipboard());
    m_bridge = std::make_unique<GuestClipboardBridge>(m_pasteboard.get());
    m_session = std::make_unique<VNCSession>(m_bridge.get());
    // An empty factory leaves the session's own transports in place.
    if (connectorFactory)
        m_session->setConnectorFactory(std::move(connectorFactory));

    // The pages and both notices all sit in cell 0,0, so the notices float over the top of
    // whichever page is showing.
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget(this);
    grid->addWidget(m_pages, 0, 0);

    m_waitingPage = new QWidget(m_pages);
    {
        auto *column = new QVBoxLayout(m_waitingPage);
        column->addStretch();
        auto *spinner = new QProgressBar(m_waitingPage);
        // A range of 0 to 0 turns the progress bar into an endless busy indicator.
        spinner->setRange(0, 0);
        spinner->setMaximumWidth(160);
        column->addWidget(spinner, 0, Qt::AlignHCenter);
        column->addSpacing(12);
        auto *text = vncDisplayViewText(tr("Waiting for the VM display\u2026"), m_waitingPage);
        text->setForegroundRole(QPalette::PlaceholderText);
        text->setAlignment(Qt::AlignHCenter);
        column->addWidget(text, 0, Qt::AlignHCenter);
        column->addStretch();
    }
    m_pages->addWidget(m_waitingPage);

    m_unavailablePage = new QWidget(m_pages);
    {
        auto *column = new QVBoxLayout(m_unavailablePage);
        column->addStretch();
        auto *icon = new QLabel(m_unavailablePage);
        hvShowSymbol(icon, QStringLiteral("display.trianglebadge.exclamationmark"), 48,
                     hvSymbolColor(QPalette::PlaceholderText));
        column->addWidget(icon, 0, Qt::AlignHCenter);
        auto *title = vncDisplayViewText(tr("The VM display is unavailable."), m_unavailablePage, 1.3);
        title->setAlignment(Qt::AlignHCenter);
        column->addWidget(title, 0, Qt::AlignHCenter);
        // Left empty here; refresh() fills it with the session's failure reason.
        m_unavailableReason = vncDisplayViewText(QString(), m_unavailablePage);
        m_unavailableReason->setForegroundRole(QPalette::PlaceholderText);
        m_unavailableReason->setAlignment(Qt::AlignHCenter);
        m_unavailableReason->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(m_unavailableReason, 0, Qt::AlignHCenter);
        auto *button = new QPushButton(tr("Reconnect"), m_unavailablePage);
        button->setObjectName(QStringLiteral("unavailableReconnect"));
        connect(button, &QPushButton::clicked, this, &VNCDisplayView::reconnect);
        column->addWidget(button, 0, Qt::AlignHCenter);
        column->addStretch();
    }
    m_pages->addWidget(m_unavailablePage);

    // refresh() shows this page whenever a frame exists, even after a failure, so the last picture
    // stays visible under the lost notice.
    m_guestView = new VNCGuestView(m_defaults, QApplication::clipboard(), m_pages);
    m_guestView->setClipboardBridge(m_bridge.get());
    m_guestView->setSession(m_session.get());
    m_pages->addWidget(m_guestView);

    // Shown only in State::connectionLost; its Reconnect button calls the same slot as the
    // unavailable page's button.
    m_lostNotice = vncDisplayViewNoticeFrame(this);
    {
        auto *row = new QHBoxLayout(m_lostNotice);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(12);
        row->addWidget(vncDisplayViewIcon(QStringLiteral("bolt.horizontal.circle"), vncDisplayViewOrange, this), 0,
                       Qt::AlignTop);
        auto *column = new QVBoxLayout;
        column->setSpacing(4);
        column->addWidget(vncDisplayViewText(
            tr("The connection to the VM display was lost. The picture below is frozen."), m_lostNotice));
        m_lostReason = vncDisplayViewText(QString(), m_lostNotice, 0.85);
        m_lostReason->setForegroundRole(QPalette::PlaceholderText);
        m_lostReason->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(m_lostReason);
        row->addLayout(column, 1);
        auto *button = new QPushButton(tr("Reconnect"), m_lostNotice);
        button->setObjectName(QStringLiteral("lostReconnect"));
        connect(button, &QPushButton::clicked, this, &VNCDisplayView::reconnect);
        row->addWidget(button, 0, Qt::AlignTop);
    }
    grid->addWidget(m_lostNotice, 0, 0, Qt::AlignTop | Qt::AlignHCenter);

    // Shown only after a poll reports the driver as notInUse, while no connection-lost notice
    // shows and until the user dismisses it.
    m_driverNotice = vncDisplayViewNoticeFrame(this);
    {
        auto *row = new QHBoxLayout(m_driverNotice);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(12);
        row->addWidget(vncDisplayViewIcon(QStringLiteral("exclamationmark.triangle.fill"), vncDisplayViewOrange, this),
                       0, Qt::AlignTop);
        auto *column = new QVBoxLayout;
        column->setSpacing(4);
        column->addWidget(vncDisplayViewText(
            tr("Windows is not using the graphics acceleration driver, so the screen stays black. Shut down the VM, "
               "turn off graphics acceleration in its settings and start it again."),
            m_driverNotice));
        auto *note = vncDisplayViewText(tr("If this happens on two starts in a row, Halvane switches this VM back to "
                                           "standard graphics automatically."),
                                        m_driverNotice, 0.85);
        note->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(note);
        row->addLayout(column, 1);
        auto *dismiss = new QToolButton(m_driverNotice);
        dismiss->setObjectName(QStringLiteral("dismissDriverNotice"));
        dismiss->setAutoRaise(true);
        dismiss->setIcon(hvSymbolIcon(QStringLiteral("xmark")));
        dismiss->setText(tr("Dismiss"));
        dismiss->setToolTip(tr("Dismiss"));
        dismiss->setAccessibleName(tr("Dismiss"));
        connect(dismiss, &QToolButton::clicked, this, &VNCDisplayView::dismissDriverNotice);
        row->addWidget(dismiss, 0, Qt::AlignTop);
    }
    grid->addWidget(m_driverNotice, 0, 0, Qt::AlignTop | Qt::AlignHCenter);
    grid->setContentsMargins(0, 0, 0, 0);

    // The panel's cancel callback cancels the session's file transfer when one exists and does
    // nothing otherwise.
    m_overlay = new FileDropOverlay(
        [this] {
            if (VDAgentFileTransfer *transfer = m_session->fileTransfer())
                transfer->cancel();
        },
        this);
    // Stays hidden until fileDropChanged() sees a drop.
    m_overlay->hide();

    // The menu has no Qt parent, so the view owns it through this pointer and it is destroyed
    // along with the view.
    m_sendKeysMenu = std::make_unique<QMenu>();
    for (const KeyCombination &combination : keyCombinations(m_arguments.os)) {
        if (combination.label.isEmpty()) {
            m_sendKeysMenu->addSeparator();
            continue;
        }
        // Each entry's keys are copied into its own lambda, so each menu item sends only its own
        // combination; an empty label becomes a separator instead.
        const QList<GuestKey> keys = combination.keys;
        m_sendKeysMenu->addAction(combination.label, this, [this, keys] { m_session->sendKeyCombination(keys); });
    }
    m_sendKeysAction = new QAction(hvSymbolIcon(QStringLiteral("keyboard")), tr("Send Keys"), this);
    m_sendKeysAction->setMenu(m_sendKeysMenu.get());
    m_controlAltDeleteAction =
        // The secure attention keys open Windows' sign-in and security screen: a shield, not a
        // key cap of another system's keyboard.
        new QAction(hvSymbolIcon(QStringLiteral("lock.shield")), tr("Send Ctrl+Alt+Delete"), this);
    // The tooltip names the window's shortcut in the platform's own notation; no shortcut is
    // attached to this action here.
    const QKeySequence controlAltDeleteKeys(GuestDisplayActions::controlAltDeleteShortcut());
    m_controlAltDeleteAction->setToolTip(
        tr("Send Ctrl+Alt+Delete (%1)").arg(controlAltDeleteKeys.toString(QKeySequence::NativeText)));
    connect(m_controlAltDeleteAction, &QAction::triggered, this, &VNCDisplayView::sendControlAltDelete);
    m_setupStepsAction = new QAction(hvSymbolIcon(QStringLiteral("list.number")), tr("Windows Setup Steps"), this);
    m_setupStepsAction->setToolTip(tr("Windows Setup Steps"));
    connect(m_setupStepsAction, &QAction::triggered, this, &VNCDisplayView::showSetupSteps);

    connect(m_session.get(), &VNCSession::frameChanged, this, &VNCDisplayView::refresh);
    connect(m_session.get(), &VNCSession::failureReasonChanged, this, &VNCDisplayView::refresh);
    // refresh() runs before the signal goes out, so listeners already find the actions' enabled
    // state updated.
    connect(m_session.get(), &VNCSession::connectedChanged, this, [this] {
        refresh();
        Q_EMIT connectedChanged(m_session->isConnected());
    });
    connect(m_session.get(), &VNCSession::fileDropChanged, this, &VNCDisplayView::fileDropChanged);

    // Polling starts only when a status function was given; the zero-delay shot asks once as soon
    // as the event loop runs, instead of waiting through the first 5 s interval.
    m_driverTimer.setInterval(driverPollMilliseconds);
    connect(&m_driverTimer, &QTimer::timeout, this, &VNCDisplayView::pollDriver);
    if (m_arguments.acceleratedDriverStatus) {
        m_driverTimer.start();
        QTimer::singleShot(0, this, &VNCDisplayView::pollDriver);
    }
    // Sets the page, notices and actions from the session's current state before any session
    // signal arrives.
    refresh();
}

// Members are destroyed before the QWidget base deletes its children, so the session would die
// while the guest view still pointed at it; detaching first prevents that dangling pointer.
VNCDisplayView::~VNCDisplayView()
{
    m_guestView->setSession(nullptr);
    m_session->disconnect();
}

// A spontaneous show, such as un-minimising, returns early; only a show done by the program builds
// the arguments and connects.
void VNCDisplayView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    VNCSession::ConnectArguments connectArguments;
    connectArguments.channel = m_arguments.channel;
    connectArguments.agentSocketPath = m_arguments.agentSocketPath;
    connectArguments.sharesClipboard = m_arguments.sharesClipboard;
    connectArguments.acceptsFileDrops = m_arguments.acceptsFileDrops;
    connectArguments.vmID = m_arguments.vmID;
    connectArguments.followsWindowSize = m_arguments.followsWindowSize;
    m_session->connect(connectArguments);
}

void VNCDisplayView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Minimising keeps the connection; only going away ends it.
    if (!event->spontaneous())
        m_session->disconnect();
}

// Keeps the drop panel pinned to the corner as the view changes size.
void VNCDisplayView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeOverlay();
}

// Pins the panel 16 px from the bottom-right corner, with its width capped at panelMaximumWidth
// and its height at the view's height; for example, an 800×600 view with a 300×120 hint puts it at
// (484, 464).
void VNCDisplayView::placeOverlay()
{
    if (m_overlay->isHidden())
        return;
    m_overlay->adjustSize();
    const QSize size = m_overlay->sizeHint().boundedTo(QSize(FileDropOverlay::panelMaximumWidth, height()));
    m_overlay->setGeometry(width() - size.width() - 16, height() - size.height() - 16, size.width(), size.height());
    m_overlay->raise();
}

// Frame and reason give connectionLost, frame alone gives showing, reason alone gives unavailable,
// and neither gives waiting.
void VNCDisplayView::refresh()
{
    const bool hasPicture = m_session->frame().has_value();
    const std::optional<QString> &reason = m_session->failureReason();
    if (hasPicture)
        m_state = reason ? State::connectionLost : State::showing;
    else
        m_state = reason ? State::unavailable : State::waiting;
    m_pages->setCurrentWidget(hasPicture ? static_cast<QWidget *>(m_guestView)
                              : reason   ? m_unavailablePage
                                         : m_waitingPage);
    // Both labels get the same text, which is empty while there is no reason.
    m_unavailableReason->setText(reason.value_or(QString()));
    m_lostReason->setText(reason.value_or(QString()));
    const bool lost = m_state == State::connectionLost;
    m_lostNotice->setVisible(lost);
    // The driver notice gives way to the lost notice, so at most one of the two is visible at a
    // time.
    m_driverNotice->setVisible(!lost && m_wantsDriverNotice && !m_dismissedDriverNotice);
    // Raising both keeps them above the page stack whenever the current page changes.
    m_lostNotice->raise();
    m_driverNotice->raise();
    const bool connected = m_session->isConnected();
    m_sendKeysAction->setEnabled(connected);
    m_controlAltDeleteAction->setEnabled(connected);
}

// isHidden() reflects the setVisible() call in refresh(), so the answer is correct even while the
// view is not on screen.
bool VNCDisplayView::showsConnectionLostNotice() const
{
    return !m_lostNotice->isHidden();
}

bool VNCDisplayView::showsDriverNotice() const
{
    return !m_driverNotice->isHidden();
}

QString VNCDisplayView::noticeReason() const
{
    // Only the unavailable state reads the page's label; every other state reads the notice's
    // label, which is empty when there is no reason.
    return m_state == State::unavailable ? m_unavailableReason->text() : m_lostReason->text();
}

void VNCDisplayView::reconnect()
{
    // Both Reconnect buttons land here.
    m_session->reconnect(true);
}

void VNCDisplayView::dismissDriverNotice()
{
    // The dismissal lasts for the life of the view; a later notInUse poll sets m_wantsDriverNotice
    // again but the notice stays hidden.
    m_dismissedDriverNotice = true;
    refresh();
}

void VNCDisplayView::sendControlAltDelete()
{
    m_session->sendKeyCombination(controlAltDelete());
}

// An active driver clears the notice and stops polling for good, and notInUse asks for the notice;
// any other status, or none, keeps the earlier decision. Either way refresh() runs.
void VNCDisplayView::pollDriver()
{
    if (!m_arguments.acceleratedDriverStatus)
        return;
    const std::optional<AcceleratedDriverProbe::Status> status = m_arguments.acceleratedDriverStatus();
    if (status == AcceleratedDriverProbe::Status::active) {
        m_wantsDriverNotice = false;
        m_driverTimer.stop(); // the driver is in use; nothing more to ask
    } else if (status == AcceleratedDriverProbe::Status::notInUse) {
        m_wantsDriverNotice = true;
    }
    refresh();
}

// The panel is shown and re-placed whenever the session has a drop, and hidden when it has none.
void VNCDisplayView::fileDropChanged()
{
    const std::optional<FileDropPresentation> &drop = m_session->fileDrop();
    if (drop) {
        m_overlay->setState(*drop);
        m_overlay->show();
        placeOverlay();
    } else {
        m_overlay->hide();
    }
    // The finished flag has three states: no drop, running, and finished. Only a change into
    // finished arms the clearing timer, so repeated signals for one finished drop arm it once.
    const std::optional<bool> finished = drop ? std::optional<bool>(drop->isFinished) : std::nullopt;
    if (finished == m_lastDropFinished)
        return;
    m_lastDropFinished = finished;
    if (finished != true)
        return;
    // The finished drop is copied so that clearFileDrop can compare it with whatever drop is
    // current when the timer fires. A failed drop stays up for 6 s, a successful one for 2 s.
    const std::optional<FileDropPresentation> copy = drop;
    const int delay = drop->isError ? failedDropMilliseconds : finishedDropMilliseconds;
    QPointer<VNCDisplayView> self(this);
    QTimer::singleShot(delay, this, [self, copy] {
        // A drop started meanwhile keeps its own panel.
        if (self)
            self->m_session->clearFileDrop(copy);
    });
}

void VNCDisplayView::showSetupSteps()
{
    // A Qt::Popup window closes when the user clicks outside it, and WA_DeleteOnClose then frees
    // it.
    auto *popup = new QFrame(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setFixedWidth(420);
    auto *column = new QVBoxLayout(popup);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    auto *title = vncDisplayViewText(tr("Windows Setup Steps"), popup);
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    column->addWidget(title);
    // The disc in the VM's drive, or where to put one when there is none.
    const QStringList steps =
        WindowsDriversDisc::setupSteps(m_arguments.setupMode, WindowsDriversDisc::locate());
    // One row per step, numbered from 1 in a dimmed label beside the wrapped text.
    for (int i = 0; i < steps.size(); ++i) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        auto *number = vncDisplayViewText(tr("%1.").arg(i + 1), popup);
        number->setForegroundRole(QPalette::PlaceholderText);
        row->addWidget(number, 0, Qt::AlignTop);
        row->addWidget(vncDisplayViewText(steps.at(i), popup), 1);
        column->addLayout(row);
    }
    // Wrapped steps need the height their width gives them, which adjustSize() alone does
    // not ask for: a long step (a folder path) would be cut off.
    popup->setFixedHeight(column->totalHeightForWidth(popup->width()));
    popup->adjustSize();
    // Centres the popup horizontally on the cursor and places it 12 px below it, since subtracting
    // -12 from y adds 12.
    popup->move(QCursor::pos() - QPoint(popup->width() / 2, -12));
    popup->show();
}

} // namespace halvane
