#pragma once

#include "engine/RosettaSupport.h"
#include "engine/network/HostNetworkInterfaces.h"
#include "engine/network/PortForwardRule.h"
#include "viewmodels/VMConfigurationDraft.h"

#include <QList>
#include <QString>

#include <optional>

namespace halvane {

class UserDefaults;

// The configuration editor's state and decisions apart from its widgets: the draft, the
// message of the last refused Save, the advanced group and the texts of the sections. Host
// facts are taken once when the editor opens and never followed afterwards.
class VMConfigurationEditorPresenter
{
public:
    static inline const QString ShowsAdvancedKey = QStringLiteral("HalvaneVMEditorShowsAdvanced");

    struct HostFacts
    {
        QList<HostNetworkInterfaces::Interface> availableInterfaces;
        bool isBridgingSupported = false;
        bool isGraphicsAccelerationAvailable = false;
        RosettaSupport::Availability rosettaAvailability = RosettaSupport::Availability::notSupported;
        std::optional<QString> hostOnlyUnavailableReason;
        std::optional<QString> nestingUnavailableReason;
        bool isSecureBootAvailable = true;
        int hostCores = 1;
        quint64 hostMemoryBytes = 0;

        // The running host, read now.
        static HostFacts current();
    };

    struct PortNote
    {
        qint64 port = 0;
        QString text;
        bool operator==(const PortNote &) const = default;
    };

    // `userDefaults` holds the remembered choice of the advanced group; it must outlive this.
    VMConfigurationEditorPresenter(VMOSType recordOS, VMConfigurationDraft draft, HostFacts host,
                                   UserDefaults &userDefaults);

    VMConfigurationDraft &draft() { return m_draft; }
    const VMConfigurationDraft &draft() const { return m_draft; }
    const HostFacts &host() const { return m_host; }
    VMOSType osType() const { return m_recordOS; }
    void setRosettaAvailability(RosettaSupport::Availability availability);

    // Call after every edit of the draft: a draft without problems clears the last message.
    void draftEdited();
    std::optional<QString> currentProblem() const;
    const std::optional<QString> &validationMessage() const { return m_validationMessage; }
    // The banner's text: the refused Save's message before the view model's error.
    std::optional<QString> bannerMessage(const QString &configurationErrorMessage) const;
    // Runs the Save checks: false (and the message set) when the draft has a problem.
    bool checkForSave();

    // Advanced group.
    bool showsAdvanced() const { return m_showsAdvanced; }
    // When the form appears: open for the remembered choice or an advanced feature in use,
    // without writing the remembered choice.
    void decideAdvancedOnAppear();
    void toggleAdvanced();
    QString advancedSummary() const;
    bool showsGraphicsSection() const;
    bool showsRosettaSection() const;
    bool isNestingSwitchEnabled() const;
    // Turning acceleration on needs the render server; turning it off never does.
    bool isGraphicsSwitchEnabled() const;

    // Network.
    QList<HostNetworkInterfaces::Interface> interfaceOptions() const;
    QString networkExplanation() const;
    bool isSelectedInterfaceUnavailable() const;
    bool isSelectedInterfaceWireless() const;
    void setNetworkMode(NetworkConfig::Mode mode);
    QList<NetworkConfig::Mode> offeredNetworkModes() const;
    bool isNetworkModeEnabled(NetworkConfig::Mode mode) const;

    // Port forwards.
    bool canAddPortForward() const;
    // Appends a rule on the first free host port; false when there is none to take.
    bool addPortForward(const PortForwardRules::PortProbe &probe = PortForwardRules::probeHostPort);
    QList<PortNote> portNotes(const PortForwardRules::PortProbe &probe = PortForwardRules::probeHostPort) const;

    // Shared folders.
    QString sharedFoldersExplanation() const;
    QString mountPointLabel() const;
    // A picked folder: its bookmark (when one could be made) and the row's path.
    void chooseSharedFolder(const QUuid &id, const QString &path, const std::optional<QByteArray> &bookmark);

    // Attachments, by position; a position past the end is ignored.
    void chooseAttachment(QStringList &list, qsizetype position, const QString &path,
                          const std::optional<QByteArray> &bookmark);
    static void removeAttachment(QStringList &list, qsizetype position);

private:
    VMOSType m_recordOS;
    VMConfigurationDraft m_draft;
    HostFacts m_host;
    UserDefaults &m_userDefaults;
    std::optional<QString> m_validationMessage;
    bool m_showsAdvanced = false;
};

} // namespace halvane
