/*
 * Builds the Overview tab's Network card from the shown record, the detail view model's
 * configuration snapshot and its display information, and runs the card's copy, browser and edit
 * actions. The constructor forwards the view model's configuration and display signals, and setVM
 * the record's changed signal, into one changed() signal. content() gathers the current inputs and
 * hands them to the static content() overload, which calls networkLabel, modeDetail, browserURL
 * and copyText for the single pieces. Each action calls content() again, so it acts on what the
 * card would show now.
 */
#include "viewmodels/VMNetworkCardPresenter.h"

#include "models/VMRecord.h"
#include "services/guest/GuestSSHEndpoint.h"
#include "viewmodels/SidebarDesktopServices.h"
#include "viewmodels/VMDetailViewModel.h"

#include <QCoreApplication>

namespace halvane {

namespace {

// Looks text up under the "VMNetworkCard" context, the same context the address labels in
// content() use directly.
QString trNetworkCard(const char *text)
{
    return QCoreApplication::translate("VMNetworkCard", text);
}

// Spaces and tabs only: an identifier that is nothing but blanks names no interface.
bool networkCardIsBlank(const QString &text)
{
    // A tab, or any character Unicode classes as a space separator (including the no-break space),
    // counts as blank; any other character ends the test. An empty string passes, so it counts as
    // blank too.
    for (const QChar c : text) {
        if (c != QChar(0x09) && c.category() != QChar::Separator_Space)
            return false;
    }
    return true;
}

// A rule counts as active only when a rule with the same id and equal contents is in the active
// list. A rule edited since the list was built therefore shows as inactive.
bool networkCardSameRule(const PortForwardRule &a, const PortForwardRule &b)
{
    return a.id == b.id && a == b;
}

} // namespace

// m_viewModel is a QPointer, so content() falls back to empty inputs once the view model is
// destroyed instead of reading a deleted object.
VMNetworkCardPresenter::VMNetworkCardPresenter(VMDetailViewModel *viewModel, Dependencies dependencies,
                                               QObject *parent)
    : QObject(parent), m_viewModel(viewModel), m_dependencies(std::move(dependencies))
{
    if (viewModel) {
        connect(viewModel, &VMDetailViewModel::configSnapshotChanged, this, &VMNetworkCardPresenter::changed);
        connect(viewModel, &VMDetailViewModel::displayInfoChanged, this, &VMNetworkCardPresenter::changed);
        // The record starts as the view model's bound record; setVM also emits the first
        // changed().
        setVM(viewModel->vm());
    }
}

void VMNetworkCardPresenter::setVM(std::shared_ptr<VMRecord> vm)
{
    // The old record's connection is dropped before the pointer is replaced, so changes to a
    // record no longer shown do not redraw the card.
    disconnect(m_recordConnection);
    m_vm = std::move(vm);
    if (m_vm)
        m_recordConnection = connect(m_vm.get(), &VMRecord::changed, this, &VMNetworkCardPresenter::changed);
    Q_EMIT changed();
}

VMNetworkCardPresenter::Content VMNetworkCardPresenter::content() const
{
    // Function-level statics give the static overload empty optionals to read when there is no
    // view model, without building new ones on each call.
    static const std::optional<HalvaneVMConfig> noConfig;
    static const std::optional<VMDisplayInfo> noDisplay;
    if (!m_viewModel)
        return content(m_vm.get(), noConfig, noDisplay);
    return content(m_vm.get(), m_viewModel->configSnapshot(), m_viewModel->displayInfo());
}

void VMNetworkCardPresenter::copyAddress()
{
    // Everything is derived again here rather than cached, so the copy matches the card at the
    // moment of the click. Nothing is copied when there is no address or no clipboard.
    const Content now = content();
    if (now.ipAddress && m_dependencies.clipboard)
        m_dependencies.clipboard->replaceWithPlainText(*now.ipAddress);
}

void VMNetworkCardPresenter::copySSHEndpoint()
{
    const Content now = content();
    if (now.sshEndpoint && m_dependencies.clipboard)
        m_dependencies.clipboard->replaceWithPlainText(*now.sshEndpoint);
}

void VMNetworkCardPresenter::openInBrowser(const RuleRow &row)
{
    // A row captured while active but missing its URL (a non-web port) opens nothing.
    if (row.isActive && row.browserURL && m_dependencies.openURL)
        m_dependencies.openURL(*row.browserURL);
}

void VMNetworkCardPresenter::copyURL(const RuleRow &row)
{
    if (m_dependencies.clipboard)
        m_dependencies.clipboard->replaceWithPlainText(row.copyText);
}

void VMNetworkCardPresenter::addPortForward()
{
    // This is the same test that sets canAddPortForward, so a button that should be disabled does
    // nothing even if it is triggered.
    if (m_vm && m_vm->isShutDownForEditing() && m_dependencies.onEditConfigurationRequested)
        m_dependencies.onEditConfigurationRequested();
}

VMNetworkCardPresenter::Content VMNetworkCardPresenter::content(const VMRecord *vm,
                                                                const std::optional<HalvaneVMConfig> &config,
                                                                const std::optional<VMDisplayInfo> &displayInfo)
{
    Content result;
    // Without a record the OS defaults to Linux, and running stays false, so the address area
    // shows the not-running detail.
    const VMOSType osType = vm ? vm->osType() : VMOSType::linux;
    const bool running = vm && isRunning(vm->status());
    result.networkLabel = networkLabel(config, displayInfo);
    result.modeDetail = modeDetail(osType, config, displayInfo);

    result.addressLabel = QCoreApplication::translate("VMNetworkCard", "IP Address");
    // The SSH endpoint and the address both need the guest to be running or paused and display
    // information to be present. After a stop, any leftover display values are hidden.
    if (running && displayInfo && displayInfo->sshForwardPort)
        result.sshEndpoint = GuestSSHEndpoint{QStringLiteral("127.0.0.1"), *displayInfo->sshForwardPort}.displayText();
    // Address cases, in order: an address is shown; or the running guest has a network summary but
    // no address, and the summary's hint is shown; or the guest is not running. A running guest
    // without display information or a summary gets neither an address nor a detail.
    if (running && displayInfo && displayInfo->ipAddress) {
        result.ipAddress = *displayInfo->ipAddress;
        // Only an explicit summary saying the host cannot see the address switches the label to
        // the NAT wording; with no summary the plain label stays.
        if (displayInfo->network && !displayInfo->network->hasHostVisibleAddress)
            result.addressLabel = QCoreApplication::translate("VMNetworkCard", "Guest Address (NAT)");
    } else if (running && displayInfo && displayInfo->network) {
        result.addressDetail = displayInfo->network->missingAddressHint();
    } else if (!running) {
        result.addressDetail = notRunningDetail();
    }

    if (config) {
        const QList<PortForwardRule> active = config->activePortForwards();
        // Rows follow the configured order. A missing forward list gives no rows, and
        // showsIsolationCaption then stays false.
        for (const PortForwardRule &rule : config->portForwards.value_or(QList<PortForwardRule>())) {
            RuleRow row;
            row.rule = rule;
            row.isActive = std::any_of(active.cbegin(), active.cend(),
                                       [&](const PortForwardRule &a) { return networkCardSameRule(a, rule); });
            if (row.isActive)
                row.browserURL = browserURL(rule);
            else
                row.tooltip = isolationNotice();
            row.copyText = copyText(rule);
            result.rules.append(row);
        }
        // The caption needs at least one rule, isolated mode and a non-Windows guest. Windows has
        // its own isolation text in modeDetail.
        result.showsIsolationCaption = !result.rules.isEmpty() && config->network
                                       && config->network->mode == NetworkConfig::Mode::isolated
                                       && osType != VMOSType::windows;
    }

    result.canAddPortForward = vm && vm->isShutDownForEditing();
    if (!result.canAddPortForward)
        result.addPortForwardTooltip = shutDownToEditTooltip();
    return result;
}

bool VMNetworkCardPresenter::isRunning(VMStatus status)
{
    // A paused guest still counts as running, so its address and SSH endpoint stay shown.
    return status == VMStatus::running || status == VMStatus::paused;
}

QString VMNetworkCardPresenter::networkLabel(const std::optional<HalvaneVMConfig> &config,
                                             const std::optional<VMDisplayInfo> &displayInfo)
{
    // The live network summary wins over the configured mode. With neither one, the label falls
    // back to the NAT text.
    if (displayInfo && displayInfo->network)
        return displayInfo->network->label();
    if (config && config->network) {
        switch (config->network->mode) {
        case NetworkConfig::Mode::isolated:
            return trNetworkCard("Isolated");
        case NetworkConfig::Mode::hostOnly:
            return trNetworkCard("Host-only (private network)");
        case NetworkConfig::Mode::nat:
            return trNetworkCard("Shared (NAT)");
        case NetworkConfig::Mode::bridged: {
            const std::optional<QString> &identifier = config->network->bridgedInterfaceIdentifier;
            // An identifier made only of spaces or tabs gives plain "Bridged" rather than "Bridged
            // (   )".
            if (identifier && !networkCardIsBlank(*identifier))
                return trNetworkCard("Bridged (%1)").arg(*identifier);
            return trNetworkCard("Bridged");
        }
        }
    }
    return trNetworkCard("Shared (NAT)");
}

QString VMNetworkCardPresenter::modeDetail(VMOSType osType, const std::optional<HalvaneVMConfig> &config,
                                           const std::optional<VMDisplayInfo> &displayInfo)
{
    const std::optional<NetworkConfig::Mode> mode =
        config && config->network ? std::optional(config->network->mode) : std::nullopt;
    const NetworkSummary *summary = displayInfo && displayInfo->network ? &*displayInfo->network : nullptr;
    // Either source can set each flag, so a configuration saying NAT together with a summary
    // reporting isolation still reads as isolated.
    const bool isolated = mode == NetworkConfig::Mode::isolated || (summary && summary->isIsolated);
    const bool hostOnly = mode == NetworkConfig::Mode::hostOnly || (summary && summary->isHostOnly);
    const bool bridged = mode == NetworkConfig::Mode::bridged || (summary && summary->isBridged);
    const bool windows = osType == VMOSType::windows;

    // The first match wins. Isolation beats everything, and a Windows guest gets the NAT text even
    // when host-only or bridged is configured.
    if (isolated && windows)
        return trNetworkCard("The VM can only reach the ports Halvane forwards on this computer. It cannot reach the "
                             "internet or anything else on your network.");
    if (isolated)
        return trNetworkCard("The VM starts with no network adapter at all: no internet, no local network, "
                             "nothing. Halvane's automation tools still reach Linux guests that have the guest "
                             "agent installed, because that channel does not use the network.");
    if (windows)
        return trNetworkCard("Windows VMs always use a shared (NAT) connection. The VM can reach the internet, "
                             "but other devices on the network cannot reach it, and this computer cannot look up the "
                             "guest's address.");
    if (hostOnly)
        return trNetworkCard("The VM joins a private network shared by every VM set to host-only and by this "
                             "computer. They can reach each other, but the VM cannot reach the internet or your local "
                             "network.");
    if (bridged)
        return trNetworkCard("The VM gets its own address from your router, so other devices on the network can "
                             "reach it directly.");
    return trNetworkCard("The VM shares this computer's connection. It can reach the internet, but other devices on "
                         "the network cannot reach it.");
}

std::optional<QUrl> VMNetworkCardPresenter::browserURL(const PortForwardRule &rule)
{
    static const QList<qint64> webPorts{80, 443, 3000, 5000, 8000, 8080, 8443, 8888};
    if (!webPorts.contains(rule.guestPort))
        return std::nullopt;
    const QString scheme = rule.guestPort == 443 || rule.guestPort == 8443 ? QStringLiteral("https")
                                                                           : QStringLiteral("http");
    const QUrl url(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(rule.hostPort), QUrl::StrictMode);
    // A host port that does not come back unchanged as the URL's port, such as one outside QUrl's
    // port range, gives no URL rather than a wrong one.
    if (!url.isValid() || url.port() != rule.hostPort)
        return std::nullopt;
    return url;
}

QString VMNetworkCardPresenter::copyText(const PortForwardRule &rule)
{
    // Unlike RuleRow::browserURL, this does not depend on the rule being active.
    if (const std::optional<QUrl> url = browserURL(rule))
        return url->toString();
    return QStringLiteral("127.0.0.1:%1").arg(rule.hostPort);
}

QString VMNetworkCardPresenter::isolationNotice()
{
    return trNetworkCard("Port forwarding does not work while this VM is isolated, because it has no network "
                         "adapter.");
}

QString VMNetworkCardPresenter::emptyPortForwardsDetail()
{
    return trNetworkCard("Connect to a port on this computer (127.0.0.1) to reach a port inside the VM. Only this computer "
                         "can use these ports; other devices on your network cannot.");
}

QString VMNetworkCardPresenter::notRunningDetail()
{
    return trNetworkCard("The VM is not running.");
}

QString VMNetworkCardPresenter::shutDownToEditTooltip()
{
    return trNetworkCard("Shut down the VM to change its configuration.");
}

} // namespace halvane
