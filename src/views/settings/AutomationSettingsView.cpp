/*
 * Builds the Automation settings tab as a scrolling column of five titled sections and keeps it in
 * step with an AutomationSettingsPresenter that the constructor creates from the injected
 * services. User actions go one way: widget signals call presenter setters or commands. The
 * presenter answers with change signals, and each signal routes to one of five refresh methods
 * that reread the presenter and rewrite only their own widgets. Refreshes block checkbox signals
 * while they set state, so a refresh never feeds back into a setter. Every build method must run
 * before the first refresh, because the refreshes dereference the member pointers the builders
 * fill in.
 */
#include "views/settings/AutomationSettingsView.h"

#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPServerService.h"
#include "viewmodels/AutomationSettingsPresenter.h"
#include "views/components/AgentActivityList.h"
#include "views/components/SymbolTextLabel.h"
#include "views/designsystem/HvButtonStyles.h"
#include "views/designsystem/HvIcons.h"
#include "views/designsystem/HvSectionValue.h"
#include "views/designsystem/HvTokens.h"
#include "views/designsystem/HvTextLabel.h"
#include "views/vmmanagement/InfoRows.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <QVBoxLayout>

namespace halvane {

namespace {

// Makes a caption-style label aligned to the top and leading edge; the colour defaults to the
// secondary label colour, and the error line passes red instead.
QLabel *automationCaption(const QString &text, QWidget *parent,
                          Hv::SystemColor color = Hv::SystemColor::secondaryLabel)
{
    QLabel *label = hvTextLabel(text, Hv::TextStyle::caption, color, parent);
    label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    return label;
}

// A switch whose label is a title over a caption.
QWidget *automationSwitchRow(QCheckBox *&box, const QString &title, const QString &caption, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *titleLabel = new QLabel(title, row);
    texts->addWidget(titleLabel);
    if (!caption.isEmpty())
        texts->addWidget(automationCaption(caption, row));
    layout->addLayout(texts, 1);
    // The box is created into the caller's pointer through the reference, so the caller's member
    // is already set when this returns and can be connected at once.
    box = new QCheckBox(row);
    box->setAccessibleName(title);
    layout->addWidget(box, 0, Qt::AlignTop);
    // Making the box the title's buddy ties the visible title to the control, alongside the
    // accessible name set above.
    titleLabel->setBuddy(box);
    return row;
}

// A titled group of the form, with an optional footer below it.
QWidget *automationSection(const QString &title, QWidget *content, const QString &footer, QWidget *parent)
{
    auto *section = new QWidget(parent);
    auto *layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *heading = new QLabel(title, section);
    heading->setFont(Hv::font(Hv::TextStyle::headline));
    layout->addWidget(heading);
    auto *frame = new QFrame(section);
    frame->setObjectName(QStringLiteral("automationSectionFrame"));
    frame->setFrameShape(QFrame::StyledPanel);
    auto *frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(12, 12, 12, 12);
    frameLayout->addWidget(content);
    layout->addWidget(frame);
    if (!footer.isEmpty())
        layout->addWidget(automationCaption(footer, section));
    return section;
}

QToolButton *automationCopyButton(QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(hvSymbolIcon(QStringLiteral("doc.on.doc")));
    button->setToolTip(QObject::tr("Copy"));
    button->setAccessibleName(QObject::tr("Copy"));
    hvSetSmallControlSize(button);
    return button;
}

// Replaces the copyable value held by `holder`.
HvSectionValue *automationReplaceValue(QWidget *holder, HvSectionValue *old, const QString &value)
{
    // An unchanged value keeps the existing widget, so a refresh that repeats the same text
    // rebuilds nothing and returns the same pointer.
    if (old && old->value() == value)
        return old;
    auto *fresh = new HvSectionValue(value, true, holder);
    if (old) {
        // The layout hands back the old widget's item, which is ours to delete.
        delete holder->layout()->replaceWidget(old, fresh);
        // The old widget is deleted only after the layout has let go of it; the caller must store
        // the returned pointer, since old dangles from here on.
        delete old;
    } else {
        // With no old widget, as on the first call from a build method, the new value is simply
        // appended to the holder's layout.
        holder->layout()->addWidget(fresh);
    }
    return fresh;
}

// A margin-free single-column container whose layout gives automationReplaceValue a slot to swap
// values in; the layout must exist before any value is placed.
QWidget *automationValueHolder(QWidget *parent)
{
    auto *holder = new QWidget(parent);
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    return holder;
}

} // namespace

AutomationSettingsView::AutomationSettingsView(Dependencies dependencies, QWidget *parent)
    : QWidget(parent), m_deps(std::move(dependencies))
{
    // All three required services must be set; the presenter below takes each of them by
    // reference.
    Q_ASSERT(m_deps.service && m_deps.settingsService && m_deps.activityLog);
    // The presenter is built before any section, because the build methods read from it: address
    // text, tool path, keep options, install and login commands.
    m_presenter = std::make_unique<AutomationSettingsPresenter>(*m_deps.service, *m_deps.settingsService,
                                                                *m_deps.activityLog, m_deps.commandLineToolPath,
                                                                m_deps.probeClock);

    // The column sits in a resizable scroll area, so the tall form scrolls in a short window
    // instead of squeezing its rows.
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto *content = new QWidget(scroll);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(20);
    // This call order is the on-screen order from top to bottom; the connect and assistant
    // sections must exist before refreshServer, which toggles their visibility.
    column->addWidget(buildServerSection());
    column->addWidget(buildConnectSection());
    column->addWidget(buildAssistantSection());
    column->addWidget(buildShortcutsSection());
    column->addWidget(buildActivitySection());
    // The trailing stretch keeps the sections packed at the top when the window is taller than the
    // content.
    column->addStretch(1);
    scroll->setWidget(content);

    connect(m_presenter.get(), &AutomationSettingsPresenter::serverStateChanged, this, [this] {
        // Starting or stopping the server also changes whether a probe can run, so the probe view
        // is redrawn along with the server state.
        refreshServer();
        refreshProbe();
    });
    connect(m_presenter.get(), &AutomationSettingsPresenter::portTextChanged, this, [this] {
        // Only differing text is written, so an echo of what the user is typing does not reset the
        // field's cursor.
        if (m_portField->text() != m_presenter->portText())
            m_portField->setText(m_presenter->portText());
    });
    connect(m_presenter.get(), &AutomationSettingsPresenter::endpointChanged, this,
            &AutomationSettingsView::refreshEndpoint);
    connect(m_presenter.get(), &AutomationSettingsPresenter::probeChanged, this, &AutomationSettingsView::refreshProbe);
    connect(m_presenter.get(), &AutomationSettingsPresenter::assistantSettingsChanged, this,
            &AutomationSettingsView::refreshAssistant);
    // A client's burst of calls updates the list a few times a second, not once per call: each
    // update lays out every row again, which at hundreds of calls a second would keep the
    // window busy. The first call after a quiet spell shows at once.
    connect(m_presenter.get(), &AutomationSettingsPresenter::activityChanged, this, [this] {
        // While a refresh is already scheduled, further changes are dropped; the scheduled refresh
        // reads the latest state anyway.
        if (m_activityRefreshPending)
            return;
        m_activityRefreshPending = true;
        // With no earlier refresh, sinceLast equals the interval and the delay is 0. Example: a
        // refresh 100 ms ago gives a wait of 250 - 100 = 150 ms; one 400 ms ago gives -150,
        // clamped to 0.
        const qint64 sinceLast = m_lastActivityRefresh.isValid() ? m_lastActivityRefresh.elapsed() : ActivityRefreshIntervalMs;
        // The timer's context object is this view, so the callback is not run once the view is
        // destroyed; the flag is cleared before refreshing so later changes can schedule another
        // pass.
        QTimer::singleShot(int(std::max<qint64>(0, ActivityRefreshIntervalMs - sinceLast)), this, [this] {
            m_activityRefreshPending = false;
            refreshActivity();
        });
    });

    // The field commits when it appears, as on Return and on losing focus.
    m_presenter->commitPort();
    // The committed text is written back, so the field shows the presenter's text after the commit
    // rather than what was typed.
    m_portField->setText(m_presenter->portText());
    // Each refresh runs once here, so the first paint matches the presenter without waiting for
    // any change signal.
    refreshServer();
    refreshEndpoint();
    refreshProbe();
    refreshAssistant();
    refreshActivity();
}

AutomationSettingsView::~AutomationSettingsView() = default;

AutomationSettingsView *AutomationSettingsView::makeForApplication(MCPServerService &service,
                                                                   SettingsService &settings, QWidget *parent)
{
    Dependencies deps;
    deps.service = &service;
    deps.settingsService = &settings;
    // The activity log is the process-wide shared instance rather than one supplied by the caller.
    deps.activityLog = &AgentActivityLog::shared();
    // The tool is looked up relative to the running program's directory; an empty result later
    // leaves out the command-line block.
    deps.commandLineToolPath = AutomationSettingsPresenter::locateCommandLineTool(QCoreApplication::applicationDirPath());
    // confirmRegenerate and probeClock stay unset, so the built-in message box is used and the
    // presenter receives a null clock.
    return new AutomationSettingsView(std::move(deps), parent);
}

QWidget *AutomationSettingsView::buildServerSection()
{
    auto *content = new QWidget(this);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(automationSwitchRow(
        m_serverSwitch, tr("Enable MCP Server"),
        tr("Lets an MCP client such as Claude Code list, start, stop, and snapshot your VMs, and run commands "
           "inside them. Listens on this computer only (127.0.0.1)."),
        content));
    // clicked fires only on user action, not on setChecked, so refreshServer's programmatic
    // updates never reach here; the port text is pushed first so enabling uses what is in the
    // field even if editing never finished.
    connect(m_serverSwitch, &QCheckBox::clicked, this, [this](bool on) {
        m_presenter->setPortText(m_portField->text());
        m_presenter->setServerEnabled(on);
    });

    auto *portRow = new QHBoxLayout;
    auto *portLabel = new QLabel(tr("Port"), content);
    portRow->addWidget(portLabel);
    portRow->addStretch(1);
    m_portField = new QLineEdit(content);
    m_portField->setFixedWidth(80);
    m_portField->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    m_portField->setAccessibleName(tr("Port"));
    portLabel->setBuddy(m_portField);
    portRow->addWidget(m_portField);
    layout->addLayout(portRow);
    // Each keystroke updates the presenter's text without committing it; the commit waits for
    // editingFinished.
    connect(m_portField, &QLineEdit::textEdited, this, [this](const QString &text) { m_presenter->setPortText(text); });
    // Return and the loss of focus both end editing.
    connect(m_portField, &QLineEdit::editingFinished, this, [this] {
        m_presenter->setPortText(m_portField->text());
        m_presenter->commitPort();
        // Writing back shows whatever the commit left, which may differ from what was typed.
        m_portField->setText(m_presenter->portText());
    });

    // Shown only while the server runs, which is also when refreshServer disables the port field.
    m_portHint = automationCaption(tr("Stop the server to change the port."), content);
    layout->addWidget(m_portHint);
    // Starts empty; refreshServer fills it with the presenter's last error and hides it when there
    // is none.
    m_errorLabel = automationCaption(QString(), content, Hv::SystemColor::red);
    layout->addWidget(m_errorLabel);
    // An empty footer string means automationSection adds no caption under this section.
    return automationSection(tr("MCP Server"), content, QString(), this);
}

// Builds one titled, copyable text block and hands its label and copy button back through the
// reference parameters, so the caller's members point at them.
QWidget *AutomationSettingsView::snippetRow(const QString &title, QLabel *&valueLabel, QToolButton *&copyButton,
                                            std::function<QString()> copiedText)
{
    auto *row = new QWidget(this);
    auto *layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto *head = new QHBoxLayout;
    auto *titleLabel = new QLabel(title, row);
    titleLabel->setFont(Hv::font(Hv::TextStyle::callout));
    head->addWidget(titleLabel);
    head->addStretch(1);
    copyButton = automationCopyButton(row);
    // Naming the button after its title lets each snippet's copy button be found by that text.
    copyButton->setObjectName(title);
    head->addWidget(copyButton);
    layout->addLayout(head);
    valueLabel = new QLabel(row);
    // Plain text makes characters such as angle brackets in a snippet show literally instead of
    // being read as rich text.
    valueLabel->setTextFormat(Qt::PlainText);
    valueLabel->setWordWrap(true);
    valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont font = Hv::font(Hv::TextStyle::caption);
    // A monospaced family keeps the snippet's columns aligned, with the generic monospace family
    // as a fallback.
    font.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    font.setStyleHint(QFont::Monospace);
    valueLabel->setFont(font);
    Hv::setForegroundStyle(valueLabel, Hv::SystemColor::secondaryLabel);
    layout->addWidget(valueLabel);
    // The clipboard gets copiedText() at click time, not the label's text, so callers pass lambdas
    // that ask the presenter afresh on each click.
    connect(copyButton, &QToolButton::clicked, this, [copiedText] { CopyableInfoRow::copyToClipboard(copiedText()); });
    return row;
}

QWidget *AutomationSettingsView::buildConnectSection()
{
    auto *content = new QWidget(this);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto *addressBlock = new QVBoxLayout;
    addressBlock->setSpacing(8);
    auto *addressTitle = new QLabel(tr("Address"), content);
    addressTitle->setFont(Hv::font(Hv::TextStyle::callout));
    addressBlock->addWidget(addressTitle);
    auto *addressHolder = automationValueHolder(content);
    addressHolder->setObjectName(QStringLiteral("addressHolder"));
    addressBlock->addWidget(addressHolder);
    // Passing nullptr makes the helper append the first address; refreshEndpoint later swaps it
    // through the same holder.
    m_address = automationReplaceValue(addressHolder, nullptr, m_presenter->addressText());

    // The token has a row of its own and stays masked until asked for.
    auto *tokenRow = new QHBoxLayout;
    auto *tokenTitle = new QLabel(tr("Token"), content);
    tokenTitle->setFont(Hv::font(Hv::TextStyle::callout));
    tokenRow->addWidget(tokenTitle);
    // Shows the presenter's display text, which depends on whether the token is revealed;
    // refreshEndpoint sets it.
    m_tokenValue = new QLabel(content);
    m_tokenValue->setTextFormat(Qt::PlainText);
    QFont tokenFont = Hv::font(Hv::TextStyle::caption);
    tokenFont.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    m_tokenValue->setFont(tokenFont);
    Hv::setForegroundStyle(m_tokenValue, Hv::SystemColor::secondaryLabel);
    tokenRow->addWidget(m_tokenValue, 1);
    m_showToken = new QPushButton(tr("Show"), content);
    hvSetSmallControlSize(m_showToken);
    tokenRow->addWidget(m_showToken);
    // The click only flips the presenter's revealed flag; the label and the Show or Hide caption
    // are rewritten in refreshEndpoint.
    connect(m_showToken, &QPushButton::clicked, this,
            [this] { m_presenter->setTokenRevealed(!m_presenter->isTokenRevealed()); });
    m_copyToken = automationCopyButton(content);
    m_copyToken->setObjectName(QStringLiteral("copyToken"));
    tokenRow->addWidget(m_copyToken);
    // The copy always takes the full token from the presenter, whether or not the label shows it
    // masked.
    connect(m_copyToken, &QToolButton::clicked, this,
            [this] { CopyableInfoRow::copyToClipboard(m_presenter->token()); });
    addressBlock->addLayout(tokenRow);
    addressBlock->addWidget(automationCaption(
        tr("This token is what keeps other programs on this computer, including your own running VMs, from "
           "driving Halvane. Treat it like a password."),
        content));
    layout->addLayout(addressBlock);

    layout->addWidget(snippetRow(tr("Claude Code"), m_claudeCode, m_copyClaudeCode,
                                 [this] { return m_presenter->claudeCodeSnippet(); }));
    // This snippet copies jsonConfigSnippet while refreshEndpoint shows jsonConfigDisplayText, so
    // the copied and the shown text come from two different presenter calls.
    layout->addWidget(snippetRow(tr("Other clients"), m_json, m_copyJson,
                                 [this] { return m_presenter->jsonConfigSnippet(); }));

    auto *testRow = new QHBoxLayout;
    m_testConnection = new QPushButton(tr("Test Connection"), content);
    // Progress and the result come back through probeChanged to refreshProbe.
    connect(m_testConnection, &QPushButton::clicked, this, [this] { m_presenter->runProbe(); });
    testRow->addWidget(m_testConnection);
    m_regenerate = new QPushButton(tr("Generate New Token\u2026"), content);
    connect(m_regenerate, &QPushButton::clicked, this, &AutomationSettingsView::confirmAndRegenerate);
    testRow->addWidget(m_regenerate);
    testRow->addStretch(1);
    m_probeProgress = new QProgressBar(content);
    // A 0-to-0 range makes the bar an indeterminate busy indicator rather than a percentage.
    m_probeProgress->setRange(0, 0);
    m_probeProgress->setFixedSize(48, 10);
    m_probeProgress->setTextVisible(false);
    testRow->addWidget(m_probeProgress);
    // A placeholder that refreshProbe replaces after each finished probe; until then it stays
    // hidden.
    m_probeLabel = new SymbolTextLabel(QStringLiteral("checkmark.circle.fill"), QString(), Hv::TextStyle::caption,
                                       Hv::SystemColor::green, content);
    testRow->addWidget(m_probeLabel);
    layout->addLayout(testRow);

    // Kept in a member so refreshServer can hide the whole section while the server is off.
    m_connectSection = automationSection(tr("Connect a Client"), content, QString(), this);
    return m_connectSection;
}

QWidget *AutomationSettingsView::buildAssistantSection()
{
    auto *content = new QWidget(this);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(automationSwitchRow(
        m_autoSnapshot, tr("Snapshot before an assistant starts a VM"),
        tr("Snapshots are copy-on-write, so this is near-instant and costs almost no disk. It gives you a point to "
           "roll back to if the assistant breaks something inside the guest."),
        content));
    // toggled fires on setChecked as well as on clicks, so refreshAssistant blocks this box's
    // signals while it writes.
    connect(m_autoSnapshot, &QCheckBox::toggled, this, [this](bool on) { m_presenter->setAutoSnapshotEnabled(on); });

    // The keep row is hidden by refreshAssistant while automatic snapshots are off.
    m_keepRow = new QWidget(content);
    auto *keepLayout = new QVBoxLayout(m_keepRow);
    keepLayout->setContentsMargins(0, 0, 0, 0);
    keepLayout->setSpacing(4);
    auto *pickerRow = new QHBoxLayout;
    auto *keepLabel = new QLabel(tr("Keep"), m_keepRow);
    pickerRow->addWidget(keepLabel);
    pickerRow->addStretch(1);
    m_keepPicker = new QComboBox(m_keepRow);
    // Each count is stored as item data, and the activated handler reads the number back from
    // there; the text is only a label, e.g. 1 gives the singular form.
    for (int option : AutomationSettingsPresenter::keepCountOptions())
        m_keepPicker->addItem(option == 1 ? tr("1 snapshot") : tr("%1 snapshots").arg(option), option);
    keepLabel->setBuddy(m_keepPicker);
    pickerRow->addWidget(m_keepPicker);
    keepLayout->addLayout(pickerRow);
    keepLayout->addWidget(automationCaption(tr("Older automatic snapshots are removed once you pass this count. "
                                               "Snapshots you took yourself are never removed."),
                                            m_keepRow));
    // activated fires only on a user choice, not on setCurrentIndex, so refreshAssistant's update
    // does not loop back into the setter.
    connect(m_keepPicker, &QComboBox::activated, this,
            [this](int index) { m_presenter->setAutoSnapshotKeepCount(m_keepPicker->itemData(index).toInt()); });
    layout->addWidget(m_keepRow);

    layout->addWidget(automationSwitchRow(
        m_destructive, tr("Allow creating and deleting VMs"),
        tr("Adds tools that can lose data: restoring and deleting snapshots, force-stopping a VM, and cloning a VM "
           "into a disposable sandbox and deleting it afterwards. Deleting VMs only ever applies to sandboxes "
           "Halvane created, and they go to the Trash. Leave this off and an assistant can only start, stop, and "
           "snapshot the VMs you already have."),
        content));
    connect(m_destructive, &QCheckBox::toggled, this, [this](bool on) { m_presenter->setDestructiveToolsEnabled(on); });

    // Kept in a member so refreshServer can hide it while the server is off.
    m_assistantSection = automationSection(tr("What an Assistant May Do"), content, QString(), this);
    return m_assistantSection;
}

QWidget *AutomationSettingsView::buildShortcutsSection()
{
    auto *content = new QWidget(this);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(automationSwitchRow(m_urlCommands, tr("Allow halvane:// links"), QString(), content));
    connect(m_urlCommands, &QCheckBox::toggled, this, [this](bool on) { m_presenter->setURLCommandsEnabled(on); });
    layout->addWidget(automationCaption(
        tr("Lets scripts, launchers and desktop shortcuts (xdg-open) start, shut down, show and snapshot a VM, for "
           "example halvane://start?vm=Dev. Web pages can open these links too, so only turn this on if you use it."),
        content));

    // The block exists only when a tool path is set; otherwise m_commandLineBlock, m_install and
    // m_login stay null, and refreshServer and refreshEndpoint check m_login before use.
    if (m_presenter->commandLineToolPath()) {
        m_commandLineBlock = new QWidget(content);
        auto *block = new QVBoxLayout(m_commandLineBlock);
        block->setContentsMargins(0, 8, 0, 0);
        block->setSpacing(4);
        block->addWidget(new QLabel(tr("Command-line tool"), m_commandLineBlock));
        block->addWidget(automationCaption(tr("Install it once in Terminal, then connect it with the address above. "
                                              "It needs the MCP server turned on."),
                                           m_commandLineBlock));
        // The install command is set once here and never refreshed, unlike the login command.
        m_install = new HvSectionValue(m_presenter->installCommand(), true, m_commandLineBlock);
        block->addWidget(m_install);
        auto *loginHolder = automationValueHolder(m_commandLineBlock);
        loginHolder->setObjectName(QStringLiteral("loginHolder"));
        block->addWidget(loginHolder);
        // The login command gets its own holder so refreshEndpoint can swap it on each endpoint
        // change.
        m_login = automationReplaceValue(loginHolder, nullptr, m_presenter->loginCommand());
        layout->addWidget(m_commandLineBlock);
    }
    return automationSection(tr("Shortcuts and Scripts"), content, QString(), this);
}

QWidget *AutomationSettingsView::buildActivitySection()
{
    auto *content = new QWidget(this);
    m_activityLayout = new QVBoxLayout(content);
    m_activityLayout->setContentsMargins(0, 0, 0, 0);
    m_activityLayout->setSpacing(8);
    m_emptyActivity = automationCaption(tr("Nothing yet. Every tool an MCP client calls is listed here, with the VM "
                                           "and the command it ran."),
                                        content);
    // The empty caption and the list are shown alternately by refreshActivity, depending on
    // whether there is any activity.
    m_activityLayout->addWidget(m_emptyActivity);
    // Starts with no entries; refreshActivity fills it.
    m_activityList = new AgentActivityList({}, true, content);
    m_activityLayout->addWidget(m_activityList);
    m_clearActivity = new QPushButton(tr("Clear Activity"), content);
    Hv::setForegroundStyle(m_clearActivity, Hv::SystemColor::red);
    // Clearing goes through the presenter; the list empties when the resulting activityChanged
    // triggers a refresh.
    connect(m_clearActivity, &QPushButton::clicked, this, [this] { m_presenter->clearActivity(); });
    m_activityLayout->addWidget(m_clearActivity, 0, Qt::AlignLeading);
    return automationSection(tr("Recent Agent Activity"), content,
                             tr("Kept on this computer only. Halvane records which tool was called, on which VM, and "
                                "a short summary such as the shell command. It does not record what the tool "
                                "returned."),
                             this);
}

void AutomationSettingsView::confirmAndRegenerate()
{
    bool confirmed = false;
    // An injected confirmation replaces the dialog entirely, so the caller decides without a modal
    // box.
    if (m_deps.confirmRegenerate) {
        confirmed = m_deps.confirmRegenerate(this);
    } else {
        QMessageBox box(this);
        box.setIcon(QMessageBox::Warning);
        box.setText(tr("Generate a new access token?"));
        box.setInformativeText(tr("Any MCP client you have already connected will stop working until you give it "
                                  "the new token."));
        QPushButton *generate = box.addButton(tr("Generate New Token"), QMessageBox::DestructiveRole);
        QPushButton *cancel = box.addButton(tr("Cancel"), QMessageBox::RejectRole);
        // Cancel is both the default and the escape button, so Return or Esc never regenerates.
        box.setDefaultButton(cancel);
        box.setEscapeButton(cancel);
        box.exec();
        // Only a click on Generate counts; closing the box any other way leaves confirmed false.
        confirmed = box.clickedButton() == generate;
    }
    if (confirmed)
        m_presenter->regenerateToken();
}

void AutomationSettingsView::refreshServer()
{
    const bool enabled = m_presenter->isServerEnabled();
    {
        // The blocker keeps the programmatic check from emitting; its scope ends right after, so
        // later user clicks emit normally.
        const QSignalBlocker block(m_serverSwitch);
        m_serverSwitch->setChecked(enabled);
    }
    // The port can be edited only while the server is stopped.
    m_portField->setEnabled(!enabled);
    m_portHint->setVisible(enabled);
    const QString error = m_presenter->lastErrorMessage();
    m_errorLabel->setText(error);
    m_errorLabel->setVisible(!error.isEmpty());
    // Both sections vanish with the server off, so their widgets still exist and are refreshed but
    // are not seen.
    m_connectSection->setVisible(enabled);
    m_assistantSection->setVisible(enabled);
    if (m_login)
        m_login->parentWidget()->setVisible(enabled);
    m_testConnection->setEnabled(m_presenter->canTestConnection());
}

void AutomationSettingsView::refreshEndpoint()
{
    // Replacement returns either the same widget (text unchanged) or a new one, so the member must
    // be reassigned on every call.
    m_address = automationReplaceValue(m_address->parentWidget(), m_address, m_presenter->addressText());
    m_tokenValue->setText(m_presenter->tokenDisplayText());
    m_showToken->setText(m_presenter->isTokenRevealed() ? tr("Hide") : tr("Show"));
    m_claudeCode->setText(m_presenter->claudeCodeSnippet());
    m_json->setText(m_presenter->jsonConfigDisplayText());
    if (m_login)
        m_login = automationReplaceValue(m_login->parentWidget(), m_login, m_presenter->loginCommand());
}

void AutomationSettingsView::refreshProbe()
{
    using Phase = AutomationSettingsPresenter::ProbePhase;
    const Phase phase = m_presenter->probePhase();
    // The progress bar shows only while a probe runs; in any phase other than running or finished,
    // neither the bar nor the label shows.
    m_probeProgress->setVisible(phase == Phase::running);
    const bool finished = phase == Phase::finished;
    m_probeLabel->setVisible(finished);
    if (finished) {
        const bool ok = m_presenter->probeSucceeded();
        // A new label is built with the result's symbol, text and colour: a check mark in green on
        // success, a cross in red on failure.
        auto *replacement = new SymbolTextLabel(ok ? QStringLiteral("checkmark.circle.fill")
                                                   : QStringLiteral("xmark.circle.fill"),
                                                m_presenter->probeStatusText(), Hv::TextStyle::caption,
                                                ok ? Hv::SystemColor::green : Hv::SystemColor::red,
                                                m_probeLabel->parentWidget());
        // replaceWidget hands back the old layout item, which is deleted here; the old label is
        // deleted next and the member repointed, so a pointer fetched through probeLabel() is
        // stale after a finished probe.
        delete m_probeLabel->parentWidget()->layout()->replaceWidget(m_probeLabel, replacement);
        delete m_probeLabel;
        m_probeLabel = replacement;
        // One line beside the buttons; the row gives it the room the buttons leave.
        m_probeLabel->textLabel()->setWordWrap(false);
        m_probeLabel->setVisible(true);
    }
    // Also run here because a probe's phase can change whether another test may start.
    m_testConnection->setEnabled(m_presenter->canTestConnection());
}

void AutomationSettingsView::refreshAssistant()
{
    {
        // All three boxes are blocked, because their toggled handlers would otherwise call the
        // presenter setters and write the same values back.
        const QSignalBlocker blockSnapshot(m_autoSnapshot);
        const QSignalBlocker blockDestructive(m_destructive);
        const QSignalBlocker blockLinks(m_urlCommands);
        m_autoSnapshot->setChecked(m_presenter->isAutoSnapshotEnabled());
        m_destructive->setChecked(m_presenter->isDestructiveToolsEnabled());
        m_urlCommands->setChecked(m_presenter->isURLCommandsEnabled());
    }
    // The keep picker is shown only while automatic snapshots are on.
    m_keepRow->setVisible(m_presenter->isAutoSnapshotEnabled());
    // setCurrentIndex does not emit activated, so this line needs no blocker.
    m_keepPicker->setCurrentIndex(m_presenter->keepCountOptionIndex());
}

void AutomationSettingsView::refreshActivity()
{
    // The timestamp is taken at the start, so the constructor's throttle measures from when this
    // refresh began.
    m_lastActivityRefresh.start();
    const bool any = m_presenter->hasActivity();
    m_emptyActivity->setVisible(!any);
    m_activityList->setVisible(any);
    m_clearActivity->setVisible(any);
    // Entries are set even while the list is hidden, so it is current when activity next appears.
    m_activityList->setEntries(m_presenter->recentActivity());
}

} // namespace halvane
