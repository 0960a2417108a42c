#pragma once

#include "services/automation/AgentActivityLog.h"
#include "services/automation/MCPLoopbackProbe.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace halvane {

class Clock;
class MCPServerService;
class SettingsService;

// The state behind the settings window's Automation tab: the port field and its commit rules,
// the connection test, the client set-up texts, the assistant switches (mirrors of their user
// defaults, loaded once and written at each change) and the recent tool calls. The server's
// own state is read live from the service.
//
// The access token is never part of the shown address, of a command or of a log line: it has
// its own row, masked until the user asks to see it, and copying it or the JSON configuration
// gives the real value.
class AutomationSettingsPresenter final : public QObject
{
    Q_OBJECT

public:
    enum class ProbePhase { idle, running, finished };

    // The keep-count picker's options, in order.
    static const QList<int> &keepCountOptions();
    // Shown as many times as the token has characters while it is hidden.
    static constexpr QChar MaskCharacter = QChar(0x2022);
    // The most recent calls the tab lists.
    static constexpr int RecentActivityLimit = 100;

    // The references must outlive the presenter. `commandLineToolPath` is the command-line
    // tool's path when it is installed (see locateCommandLineTool). `probeClock` times the
    // connection test's limit (null: the system clock).
    AutomationSettingsPresenter(MCPServerService &service, SettingsService &settings, AgentActivityLog &activityLog,
                                std::optional<QString> commandLineToolPath, Clock *probeClock = nullptr,
                                QObject *parent = nullptr);
    ~AutomationSettingsPresenter() override;

    // "libexec/halvane/halvane" under the folder above the application's, when it is an
    // executable file.
    static std::optional<QString> locateCommandLineTool(const QString &applicationDirPath);

    // --- Server and port ---
    bool isServerEnabled() const;
    bool isServerRunning() const;
    QString lastErrorMessage() const;
    // Switching on applies the port field first; either way the test result is cleared.
    void setServerEnabled(bool enabled);

    QString portText() const { return m_portText; }
    void setPortText(const QString &text);
    bool isPortEditable() const { return !isServerEnabled(); }
    // Applies the field's port, or puts the port in force back into it.
    void commitPort();

    // --- Address, token and snippets ---
    // "http://127.0.0.1:<port>/mcp", without the token.
    QString addressText() const;
    QString token() const;
    bool isTokenRevealed() const { return m_tokenRevealed; }
    void setTokenRevealed(bool revealed);
    // The token, or as many mask characters while hidden.
    QString tokenDisplayText() const;
    // Two lines: the token is read from the terminal into a variable the command then uses.
    QString claudeCodeSnippet() const;
    // The client configuration with the token in its header (empty when it cannot be built)
    // and the same text with the token masked while hidden.
    QString jsonConfigSnippet() const;
    QString jsonConfigDisplayText() const;
    void regenerateToken();

    // --- Connection test ---
    ProbePhase probePhase() const { return m_probePhase; }
    // Only in the finished phase.
    const std::optional<MCPLoopbackProbe::Result> &probeResult() const { return m_probeResult; }
    bool canTestConnection() const;
    void runProbe();
    // The finished phase's words, and whether they tell success.
    QString probeStatusText() const;
    bool probeSucceeded() const;

    // --- What an assistant may do, links ---
    bool isAutoSnapshotEnabled() const { return m_autoSnapshotEnabled; }
    void setAutoSnapshotEnabled(bool enabled);
    int autoSnapshotKeepCount() const { return m_autoSnapshotKeepCount; }
    // Written to the user defaults only for 0 to 50.
    void setAutoSnapshotKeepCount(int count);
    // The picker option of the keep count, or -1 when it is none of them.
    int keepCountOptionIndex() const;
    bool isDestructiveToolsEnabled() const { return m_destructiveToolsEnabled; }
    void setDestructiveToolsEnabled(bool enabled);
    bool isURLCommandsEnabled() const { return m_urlCommandsEnabled; }
    void setURLCommandsEnabled(bool enabled);

    // --- Command-line tool ---
    const std::optional<QString> &commandLineToolPath() const { return m_commandLineToolPath; }
    // "sudo ln -sf '<path>' /usr/local/bin/halvane", the path quoted for a POSIX shell; empty
    // without the tool.
    QString installCommand() const;
    // "halvane login <address>": the tool reads the token from standard input.
    QString loginCommand() const;

    // --- Activity ---
    // The log's last 100 entries, in the log's order.
    QList<AgentActivityEntry> recentActivity() const;
    bool hasActivity() const;
    void clearActivity();

    // Puts `text` in single quotes for a POSIX shell.
    static QString shellQuoted(const QString &text);

Q_SIGNALS:
    // The server's enabled, running or error state changed.
    void serverStateChanged();
    void portTextChanged();
    // The address, the token or the token's visibility changed: every text derived from them.
    void endpointChanged();
    void probeChanged();
    void assistantSettingsChanged();
    void activityChanged();

private:
    void setProbeIdle();
    void loadMirrors();

    MCPServerService &m_service;
    SettingsService &m_settings;
    AgentActivityLog &m_activityLog;
    std::optional<QString> m_commandLineToolPath;
    Clock *m_probeClock;

    QString m_portText;
    ProbePhase m_probePhase = ProbePhase::idle;
    std::optional<MCPLoopbackProbe::Result> m_probeResult;
    // Bumped whenever the test result is cleared, so a probe started before does not land.
    quint64 m_probeGeneration = 0;
    bool m_tokenRevealed = false;
    bool m_autoSnapshotEnabled = true;
    int m_autoSnapshotKeepCount = 3;
    bool m_destructiveToolsEnabled = false;
    bool m_urlCommandsEnabled = false;
};

} // namespace halvane
