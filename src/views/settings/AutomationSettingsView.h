/*
 * Declares the Automation settings tab widget together with the dependency bundle it is built
 * from. The constructor takes a Dependencies value holding three required service pointers, an
 * optional command-line tool path, an optional confirmation callback and a clock for the
 * presenter; makeForApplication fills these in for the running program. Public accessors expose
 * the presenter and each interactive widget without handing over ownership, which stays with Qt's
 * parent tree. Private build methods create the sections, refresh methods reread the presenter,
 * and the last three fields pace activity-list updates.
 */
#pragma once

#include <QElapsedTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace halvane {

class AgentActivityList;
class AgentActivityLog;
class AutomationSettingsPresenter;
class Clock;
class HvSectionValue;
class MCPServerService;
class SettingsService;
class SymbolTextLabel;

// The settings window's Automation tab: the automation server's switch and port, how to connect
// a client (address, token, set-up texts, connection test, new token), what an assistant may
// do, halvane:// links and the command-line tool, and the recent tool calls.
class AutomationSettingsView final : public QWidget
{
    Q_OBJECT

public:
    // Passed by value and moved into the view; the pointers are borrowed, and the services must
    // outlive the view because the presenter holds references to them.
    struct Dependencies
    {
        MCPServerService *service = nullptr;      // required
        SettingsService *settingsService = nullptr; // required
        AgentActivityLog *activityLog = nullptr;  // required
        // The installed command-line tool; absent hides its block.
        std::optional<QString> commandLineToolPath;
        // Asks before a new token replaces the old one; absent: a message box.
        std::function<bool(QWidget *parent)> confirmRegenerate;
        // Handed straight to the presenter; may be null, as makeForApplication leaves it.
        Clock *probeClock = nullptr;
    };

    explicit AutomationSettingsView(Dependencies dependencies, QWidget *parent = nullptr);
    ~AutomationSettingsView() override;

    // The application's tab: the shared server and log, the tool sought beside the program.
    static AutomationSettingsView *makeForApplication(MCPServerService &service, SettingsService &settings,
                                                      QWidget *parent = nullptr);

    // Owned by the view through m_presenter, so the reference is valid for the view's lifetime.
    AutomationSettingsPresenter &presenter() const { return *m_presenter; }

    QCheckBox *serverSwitch() const { return m_serverSwitch; }
    QLineEdit *portField() const { return m_portField; }
    QLabel *portHint() const { return m_portHint; }
    QLabel *errorLabel() const { return m_errorLabel; }
    QWidget *connectSection() const { return m_connectSection; }
    QWidget *assistantSection() const { return m_assistantSection; }
    // The address widget is replaced whenever its text changes, so fetch it again after a refresh
    // rather than keeping the pointer.
    HvSectionValue *addressValue() const { return m_address; }
    QLabel *tokenLabel() const { return m_tokenValue; }
    QPushButton *showTokenButton() const { return m_showToken; }
    QToolButton *copyTokenButton() const { return m_copyToken; }
    QLabel *claudeCodeLabel() const { return m_claudeCode; }
    QToolButton *copyClaudeCodeButton() const { return m_copyClaudeCode; }
    QLabel *jsonLabel() const { return m_json; }
    QToolButton *copyJsonButton() const { return m_copyJson; }
    QPushButton *testConnectionButton() const { return m_testConnection; }
    QPushButton *regenerateButton() const { return m_regenerate; }
    QProgressBar *probeProgress() const { return m_probeProgress; }
    // Replaced after each finished probe; the earlier pointer is deleted then.
    SymbolTextLabel *probeLabel() const { return m_probeLabel; }
    QCheckBox *autoSnapshotSwitch() const { return m_autoSnapshot; }
    QComboBox *keepPicker() const { return m_keepPicker; }
    QWidget *keepRow() const { return m_keepRow; }
    QCheckBox *destructiveSwitch() const { return m_destructive; }
    QCheckBox *urlCommandsSwitch() const { return m_urlCommands; }
    // Null without the tool.
    QWidget *commandLineBlock() const { return m_commandLineBlock; }
    HvSectionValue *installValue() const { return m_install; }
    // Like the address, replaced when the login command changes; null without the command-line
    // tool.
    HvSectionValue *loginValue() const { return m_login; }
    QLabel *emptyActivityLabel() const { return m_emptyActivity; }
    AgentActivityList *activityList() const { return m_activityList; }
    QPushButton *clearActivityButton() const { return m_clearActivity; }

private:
    QWidget *buildServerSection();
    QWidget *buildConnectSection();
    QWidget *buildAssistantSection();
    QWidget *buildShortcutsSection();
    QWidget *buildActivitySection();
    QWidget *snippetRow(const QString &title, QLabel *&valueLabel, QToolButton *&copyButton,
                        std::function<QString()> copiedText);
    void confirmAndRegenerate();

    void refreshServer();
    void refreshEndpoint();
    void refreshProbe();
    void refreshAssistant();
    void refreshActivity();

    Dependencies m_deps;
    // Created in the constructor before any section is built, and destroyed with the view.
    std::unique_ptr<AutomationSettingsPresenter> m_presenter;

    QCheckBox *m_serverSwitch = nullptr;
    QLineEdit *m_portField = nullptr;
    QLabel *m_portHint = nullptr;
    QLabel *m_errorLabel = nullptr;
    QWidget *m_connectSection = nullptr;
    HvSectionValue *m_address = nullptr;
    QLabel *m_tokenValue = nullptr;
    QPushButton *m_showToken = nullptr;
    QToolButton *m_copyToken = nullptr;
    QLabel *m_claudeCode = nullptr;
    QToolButton *m_copyClaudeCode = nullptr;
    QLabel *m_json = nullptr;
    QToolButton *m_copyJson = nullptr;
    QPushButton *m_testConnection = nullptr;
    QPushButton *m_regenerate = nullptr;
    QProgressBar *m_probeProgress = nullptr;
    SymbolTextLabel *m_probeLabel = nullptr;
    QWidget *m_assistantSection = nullptr;
    QCheckBox *m_autoSnapshot = nullptr;
    QWidget *m_keepRow = nullptr;
    QComboBox *m_keepPicker = nullptr;
    QCheckBox *m_destructive = nullptr;
    QCheckBox *m_urlCommands = nullptr;
    QWidget *m_commandLineBlock = nullptr;
    HvSectionValue *m_install = nullptr;
    HvSectionValue *m_login = nullptr;
    QVBoxLayout *m_activityLayout = nullptr;
    QLabel *m_emptyActivity = nullptr;
    AgentActivityList *m_activityList = nullptr;
    QPushButton *m_clearActivity = nullptr;
    // Set while a throttled activity refresh is scheduled; further activityChanged signals are
    // dropped until it runs.
    bool m_activityRefreshPending = false;
    // Minimum spacing between activity-list refreshes, in milliseconds.
    static constexpr qint64 ActivityRefreshIntervalMs = 250;
    // Invalid until the first refreshActivity, which the constructor triggers; afterwards it times
    // the gap since the last refresh.
    QElapsedTimer m_lastActivityRefresh;
};

} // namespace halvane
