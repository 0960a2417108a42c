#pragma once

#include "models/HalvaneVMConfig.h"
#include "models/PortForwardRule.h"
#include "models/RecordValueTypes.h"
#include "models/VMDisplayInfo.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace halvane {

class PlainTextClipboard;
class VMDetailViewModel;
class VMRecord;

// What the Overview tab's "Network" card shows: how the VM is connected, its guest address
// while it runs, and its port forwards with their browser and copy actions. Everything is
// derived again from the record and the detail model's configuration snapshot and display
// information each time it is read; the presenter keeps no state and writes nothing.
class VMNetworkCardPresenter final : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        // What "Add Port Forward" runs (the detail view's edit action).
        std::function<void()> onEditConfigurationRequested;
        // Opens an address in the user's browser.
        std::function<void(const QUrl &)> openURL;
        PlainTextClipboard *clipboard = nullptr;
    };

    struct RuleRow
    {
        PortForwardRule rule;
        bool isActive = false;
        std::optional<QUrl> browserURL; // only for an active rule on a web port
        QString copyText;
        QString tooltip; // empty for an active rule
    };

    struct Content
    {
        QString networkLabel;
        QString modeDetail;
        // The guest address when one is shown with its copy button.
        std::optional<QString> ipAddress;
        // "IP Address", or "Guest Address (NAT)" for an address only the VM's NAT network knows.
        QString addressLabel;
        // "127.0.0.1:PORT" while the running guest's SSH server is forwarded there.
        std::optional<QString> sshEndpoint;
        QString addressDetail; // empty for none
        QList<RuleRow> rules;
        bool showsIsolationCaption = false;
        bool canAddPortForward = false;
        QString addPortForwardTooltip; // empty for none
    };

    static constexpr double inactiveRuleOpacity = 0.55;

    VMNetworkCardPresenter(VMDetailViewModel *viewModel, Dependencies dependencies, QObject *parent = nullptr);

    // The record shown; starts as the detail model's bound record.
    void setVM(std::shared_ptr<VMRecord> vm);
    const std::shared_ptr<VMRecord> &vm() const { return m_vm; }

    Content content() const;

    void copyAddress();
    void copySSHEndpoint();
    void openInBrowser(const RuleRow &row);
    void copyURL(const RuleRow &row);
    void addPortForward();

    // The derivations, over plain values.
    static Content content(const VMRecord *vm, const std::optional<HalvaneVMConfig> &config,
                           const std::optional<VMDisplayInfo> &displayInfo);
    static bool isRunning(VMStatus status);
    static QString networkLabel(const std::optional<HalvaneVMConfig> &config,
                                const std::optional<VMDisplayInfo> &displayInfo);
    static QString modeDetail(VMOSType osType, const std::optional<HalvaneVMConfig> &config,
                              const std::optional<VMDisplayInfo> &displayInfo);
    static std::optional<QUrl> browserURL(const PortForwardRule &rule);
    static QString copyText(const PortForwardRule &rule);

    static QString isolationNotice();
    static QString emptyPortForwardsDetail();
    static QString notRunningDetail();
    static QString shutDownToEditTooltip();

Q_SIGNALS:
    // The content may read differently now.
    void changed();

private:
    QPointer<VMDetailViewModel> m_viewModel;
    Dependencies m_dependencies;
    std::shared_ptr<VMRecord> m_vm;
    QMetaObject::Connection m_recordConnection;
};

} // namespace halvane
