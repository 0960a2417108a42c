/*
 * Backs the Automation tab. It reads the server's state live from MCPServerService, mirrors the
 * assistant switches from SettingsService, and runs connection tests through MCPLoopbackProbe. The
 * constructor relays the service's and activity log's signals as this object's own change signals,
 * and loadMirrors copies the stored switches once. The port field is edited freely, but commitPort
 * only applies it while the server is off. Each test result is tied to a generation counter: every
 * clearing bumps the counter, so a probe that finishes afterwards drops its result.
 */
#include "viewmodels/AutomationSettingsPresenter.h"

#include "core/text/TextTrimming.h"
#include "services/automation/MCPServerService.h"
#include "services/storage/SettingsService.h"

#include <QDir>
#include <QFileInfo>

#include <limits>

namespace halvane {

namespace {

// A decimal integer with an optional leading sign and nothing else; none for anything else
// or a value beyond int.
std::optional<int> automationSettingsParsePort(const QString &text)
{
    qsizetype index = 0;
    bool negative = false;
    if (!text.isEmpty() && (text.front() == QLatin1Char('+') || text.front() == QLatin1Char('-'))) {
        negative = text.front() == QLatin1Char('-');
        index = 1;
    }
    // Empty text, or a lone "+" or "-", leaves no digits and yields none.
    if (index >= text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; index < text.size(); ++index) {
        const QChar c = text.at(index);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        // The value accumulates in 64 bits and is checked after each digit, so it cannot overflow.
        // "2147483647" passes, but "2147483648" fails on its last digit. A leading minus is kept,
        // and setPort decides whether the number is usable.
        value = value * 10 + (c.unicode() - '0');
        if (value > std::numeric_limits<int>::max())
            return std::nullopt;
    }
    return int(negative ? -value : value);
}

// A coroutine whose parameters are copied into its frame, so they outlive the caller. `deliver`
// runs only if the presenter still exists: the QPointer becomes null once the QObject is
// destroyed.
Task<void> automationSettingsRunProbe(QPointer<AutomationSettingsPresenter> presenter, int port, QString token,
                                      Clock *clock, std::function<void(MCPLoopbackProbe::Result)> deliver)
{
    MCPLoopbackProbe::Result result = co_await MCPLoopbackProbe::probe(port, std::move(token), clock);
    if (presenter)
        deliver(std::move(result));
}

} // namespace

const QList<int> &AutomationSettingsPresenter::keepCountOptions()
{
    static const QList<int> options{1, 3, 5};
    return options;
}

AutomationSettingsPresenter::AutomationSettingsPresenter(MCPServerService &service, SettingsService &settings,
                                                         AgentActivityLog &activityLog,
                                                         std::optional<QString> commandLineToolPath,
                                                         Clock *probeClock, QObject *parent)
    : QObject(parent),
      m_service(service),
      m_settings(settings),
      m_activityLog(activityLog),
      m_commandLineToolPath(std::move(commandLineToolPath)),
      m_probeClock(probeClock)
{
    connect(&m_service, &MCPServerService::isEnabledChanged, this, &AutomationSettingsPresenter::serverStateChanged);
    connect(&m_service, &MCPServerService::isRunningChanged, this, &AutomationSettingsPresenter::serverStateChanged);
    connect(&m_service, &MCPServerService::lastErrorMessageChanged, this,
            &AutomationSettingsPresenter::serverStateChanged);
    connect(&m_service, &MCPServerService::endpointTokenChanged, this, &AutomationSettingsPresenter::endpointChanged);
    connect(&m_activityLog, &AgentActivityLog::entriesChanged, this, &AutomationSettingsPresenter::activityChanged);
    // Fills the mirrored switches before anything reads them. They are not reloaded when the
    // stored values change later.
    loadMirrors();
}

AutomationSettingsPresenter::~AutomationSettingsPresenter() = default;

std::optional<QString> AutomationSettingsPresenter::locateCommandLineTool(const QString &applicationDirPath)
{
    // The path is resolved against the application's folder. For example, "/opt/app/bin" gives
    // "/opt/app/bin/../libexec/halvane/halvane", which cleanPath shortens to
    // "/opt/app/libexec/halvane/halvane".
    const QFileInfo tool(QDir(applicationDirPath).absoluteFilePath(QStringLiteral("../libexec/halvane/halvane")));
    if (tool.isFile() && tool.isExecutable())
        return QDir::cleanPath(tool.absoluteFilePath());
    return std::nullopt;
}

void AutomationSettingsPresenter::loadMirrors()
{
    m_portText = QString::number(m_service.effectivePort());
    m_autoSnapshotEnabled = m_settings.isMCPAutoSnapshotEnabled();
    m_autoSnapshotKeepCount = int(m_settings.mcpAutoSnapshotKeepCount());
    m_destructiveToolsEnabled = m_settings.isMCPDestructiveToolsEnabled();
    m_urlCommandsEnabled = m_settings.isURLCommandsEnabled();
}

// --- Server and port ---

bool AutomationSettingsPresenter::isServerEnabled() const
{
    return m_service.isEnabled();
}

bool AutomationSettingsPresenter::isServerRunning() const
{
    return m_service.isRunning();
}

QString AutomationSettingsPresenter::lastErrorMessage() const
{
    return m_service.lastErrorMessageText();
}

void AutomationSettingsPresenter::setServerEnabled(bool enabled)
{
    // The port is applied while the service is still disabled, because commitPort only accepts a
    // new port then. Called after enabling, it would just reset the field.
    if (enabled)
        commitPort();
    m_service.setEnabled(enabled);
    setProbeIdle();
    Q_EMIT serverStateChanged();
}

void AutomationSettingsPresenter::setPortText(const QString &text)
{
    if (text == m_portText)
        return;
    m_portText = text;
    Q_EMIT portTextChanged();
}

void AutomationSettingsPresenter::commitPort()
{
    const QString before = m_portText;
    // A new port is taken only while the server is off. While the server is on, any typed text
    // falls through and is replaced by the port in force.
    if (!m_service.isEnabled()) {
        // Spaces and tabs are trimmed first, so " 8080\t" parses as 8080.
        const QString trimmed = trimSpacesAndTabs(m_portText);
        const std::optional<int> port = automationSettingsParsePort(trimmed);
        if (port && m_service.setPort(*port)) {
            // The field is rewritten from the port the service reports, not from the typed text,
            // so "+08080" shows as "8080".
            m_portText = QString::number(m_service.effectivePort());
            setProbeIdle();
            // The address and both snippets derive from the port, so they change with it.
            Q_EMIT endpointChanged();
            if (m_portText != before)
                Q_EMIT portTextChanged();
            return;
        }
    }
    // Rejected text, or any text while the server is on, reverts to the port in force. For
    // example, "abc" brings back the last applied port.
    m_portText = QString::number(m_service.effectivePort());
    if (m_portText != before)
        Q_EMIT portTextChanged();
}

// --- Address, token and snippets ---

QString AutomationSettingsPresenter::addressText() const
{
    return QStringLiteral("http://127.0.0.1:%1/mcp").arg(m_service.effectivePort());
}

QString AutomationSettingsPresenter::token() const
{
    return m_service.endpointToken();
}

void AutomationSettingsPresenter::setTokenRevealed(bool revealed)
{
    if (revealed == m_tokenRevealed)
        return;
    m_tokenRevealed = revealed;
    Q_EMIT endpointChanged();
}

QString AutomationSettingsPresenter::tokenDisplayText() const
{
    const QString value = token();
    // The mask has the token's length: a 32-character token shows 32 mask characters, and an empty
    // token shows nothing.
    return m_tokenRevealed ? value : QString(value.size(), MaskCharacter);
}

QString AutomationSettingsPresenter::claudeCodeSnippet() const
{
    return QStringLiteral("read -rs HALVANE_MCP_TOKEN\n"
                          "claude mcp add --transport http halvane %1 "
                          "--header \"Authorization: Bearer $HALVANE_MCP_TOKEN\"")
        .arg(addressText());
}

QString AutomationSettingsPresenter::jsonConfigSnippet() const
{
    // value_or turns a snippet the helper cannot build into empty text.
    return MCPClientSetupSnippets::jsonConfigSnippet(m_service.effectivePort(), token()).value_or(QString());
}

QString AutomationSettingsPresenter::jsonConfigDisplayText() const
{
    QString text = jsonConfigSnippet();
    const QString value = token();
    // Every occurrence of the token in the snippet is masked. An empty token is skipped because
    // there is nothing to hide.
    if (!m_tokenRevealed && !value.isEmpty())
        text.replace(value, QString(value.size(), MaskCharacter));
    return text;
}

void AutomationSettingsPresenter::regenerateToken()
{
    // Any finished test used the old token, so its result is cleared.
    m_service.regenerateToken();
    setProbeIdle();
}

// --- Connection test ---

bool AutomationSettingsPresenter::canTestConnection() const
{
    // A test is refused while one is already running or while the server is not running.
    return m_service.isRunning() && m_probePhase != ProbePhase::running;
}

void AutomationSettingsPresenter::runProbe()
{
    if (!canTestConnection())
        return;
    m_probePhase = ProbePhase::running;
    m_probeResult.reset();
    // The generation is read after bumping it. Any later setProbeIdle bumps it again, and the
    // callback then drops its result.
    const quint64 generation = ++m_probeGeneration;
    Q_EMIT probeChanged();
    // The port in force, not the field's text.
    const int port = m_service.effectivePort();
    // The lambda captures raw `this`. The coroutine calls it only while this QPointer is non-null.
    QPointer<AutomationSettingsPresenter> self(this);
    // The returned task is not kept here; completion is seen only through the callback.
    automationSettingsRunProbe(self, port, m_service.endpointToken(), m_probeClock,
                               [this, generation](MCPLoopbackProbe::Result result) {
                                   // A result that was cleared while it ran no longer holds.
                                   if (generation != m_probeGeneration)
                                       return;
                                   m_probePhase = ProbePhase::finished;
                                   m_probeResult = std::move(result);
                                   Q_EMIT probeChanged();
                               });
}

QString AutomationSettingsPresenter::probeStatusText() const
{
    // Empty unless the test has finished and holds a result.
    if (m_probePhase != ProbePhase::finished || !m_probeResult)
        return {};
    const MCPLoopbackProbe::Result &result = *m_probeResult;
    if (const auto *ok = std::get_if<MCPLoopbackProbe::Ok>(&result))
        return tr("Connected, %1 tools available").arg(ok->toolCount);
    if (const auto *unreachable = std::get_if<MCPLoopbackProbe::Unreachable>(&result))
        return unreachable->error;
    if (const auto *unexpected = std::get_if<MCPLoopbackProbe::UnexpectedResponse>(&result))
        return tr("Something else is answering on this port (%1).").arg(unexpected->description);
    // Reached when none of the three checked alternatives matched; that case is worded as a
    // rejected token.
    return tr("The server rejected this token. Copy the address again.");
}

bool AutomationSettingsPresenter::probeSucceeded() const
{
    return m_probeResult && std::holds_alternative<MCPLoopbackProbe::Ok>(*m_probeResult);
}

void AutomationSettingsPresenter::setProbeIdle()
{
    // The bump comes first so a probe in flight drops its result. The phase then returns to idle,
    // and the signal fires only if a test was running or had finished.
    ++m_probeGeneration;
    if (m_probePhase == ProbePhase::idle)
        return;
    m_probePhase = ProbePhase::idle;
    m_probeResult.reset();
    Q_EMIT probeChanged();
}

// --- What an assistant may do, links ---

void AutomationSettingsPresenter::setAutoSnapshotEnabled(bool enabled)
{
    if (enabled == m_autoSnapshotEnabled)
        return;
    m_autoSnapshotEnabled = enabled;
    // Each switch is written to the user defaults as soon as it changes. The mirror only avoids
    // reading the settings back.
    m_settings.setMCPAutoSnapshotEnabled(enabled);
    Q_EMIT assistantSettingsChanged();
}

void AutomationSettingsPresenter::setAutoSnapshotKeepCount(int count)
{
    if (count == m_autoSnapshotKeepCount)
        return;
    // The mirror always takes the count, but only a count within the SettingsService limits is
    // stored. An out-of-range count stays shown until the mirrors are loaded again.
    m_autoSnapshotKeepCount = count;
    if (count >= SettingsService::MinimumMCPAutoSnapshotKeepCount
        && count <= SettingsService::MaximumMCPAutoSnapshotKeepCount)
        m_settings.setMCPAutoSnapshotKeepCount(count);
    Q_EMIT assistantSettingsChanged();
}

int AutomationSettingsPresenter::keepCountOptionIndex() const
{
    // indexOf gives -1 for a count that is not an option: 2 gives -1, and 5 gives 2.
    return int(keepCountOptions().indexOf(m_autoSnapshotKeepCount));
}

void AutomationSettingsPresenter::setDestructiveToolsEnabled(bool enabled)
{
    if (enabled == m_destructiveToolsEnabled)
        return;
    m_destructiveToolsEnabled = enabled;
    m_settings.setMCPDestructiveToolsEnabled(enabled);
    // An earlier test's tool count no longer holds.
    setProbeIdle();
    Q_EMIT assistantSettingsChanged();
}

void AutomationSettingsPresenter::setURLCommandsEnabled(bool enabled)
{
    if (enabled == m_urlCommandsEnabled)
        return;
    m_urlCommandsEnabled = enabled;
    m_settings.setURLCommandsEnabled(enabled);
    Q_EMIT assistantSettingsChanged();
}

// --- Command-line tool ---

QString AutomationSettingsPresenter::shellQuoted(const QString &text)
{
    QString quoted = text;
    // Each single quote becomes '\'' (close the quote, an escaped quote, reopen), so it's ends up
    // as 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString AutomationSettingsPresenter::installCommand() const
{
    if (!m_commandLineToolPath)
        return {};
    return QStringLiteral("sudo ln -sf %1 /usr/local/bin/halvane").arg(shellQuoted(*m_commandLineToolPath));
}

QString AutomationSettingsPresenter::loginCommand() const
{
    return QStringLiteral("halvane login ") + addressText();
}

// --- Activity ---

QList<AgentActivityEntry> AutomationSettingsPresenter::recentActivity() const
{
    const QList<AgentActivityEntry> &entries = m_activityLog.entries();
    // With 150 entries, mid(50) returns the last 100. A log of 100 or fewer entries is returned
    // whole.
    return entries.size() <= RecentActivityLimit ? entries : entries.mid(entries.size() - RecentActivityLimit);
}

bool AutomationSettingsPresenter::hasActivity() const
{
    return !m_activityLog.entries().isEmpty();
}

void AutomationSettingsPresenter::clearActivity()
{
    // No signal is emitted here. activityChanged comes only from the log's relayed entriesChanged.
    m_activityLog.clear();
}

} // namespace halvane
