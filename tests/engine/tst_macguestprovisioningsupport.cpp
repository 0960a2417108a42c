// Checking a macOS account request before the VM is made: the host gate, then the
// virtualization layer's refusals turned into texts the user can act on.

#include "core/host/HostCapabilities.h"
#include "engine/MacGuestProvisioningSupport.h"
#include "models/HalvaneError.h"
#include "platform/virtualization/VZStartOptions.h"
#include "support/TestSupport.h"

#include <QTest>

#include <memory>

using namespace halvane;

namespace {

// Runs the validation and turns its outcome into a comparable value: the text of a thrown
// HalvaneError, or nullopt when the draft passes. Exceptions of any other type are not caught
// here, so they fail the test instead.
std::optional<QString> refusalOf(const MacProvisioningDraft &draft)
{
    try {
        MacGuestProvisioningSupport::validate(draft);
    } catch (const HalvaneError &error) {
        return error.description();
    }
    return std::nullopt;
}

} // namespace

class TestMacGuestProvisioningSupport : public QObject
{
    Q_OBJECT

private:
    // The account rules are those of a host that runs macOS guests, which no Linux host does.
    std::unique_ptr<HostCapabilities::Override> m_macHost;

private Q_SLOTS:
    // Installs a host override that reports macOS guest support. It is kept in m_macHost for the
    // whole test case, so the account rules, not the host gate, decide the validation rows.
    void initTestCase()
    {
        HostCapabilities::Sources sources;
        sources.macOSGuests = true;
        m_macHost = std::make_unique<HostCapabilities::Override>(sources);
    }

    void validation_data()
    {
        QTest::addColumn<QString>("fullName");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("refusal");
        // Every refusal text starts with this prefix. The same account text appears under another
        // prefix when it comes out of makeStartOptions, so the prefix depends on the path that
        // raised the error.
        const QString prefix = QStringLiteral("Invalid configuration: ");
        QTest::newRow("good") << "Ada Lovelace" << "ada" << "secret" << QString();
        QTest::newRow("blank full name") << " " << "ada" << "secret"
                                         << QString(prefix + "The full name is not valid for a macOS account.");
        // "Ada" is refused only because of its capital letter, and "ada l" only because of its
        // space; both rows expect the same advice text.
        QTest::newRow("capital letters") << "Ada" << "Ada" << "secret"
            << QString(prefix + "The username is not valid for a macOS account. Try a short name with only lowercase "
                                "letters and digits.");
        QTest::newRow("space in user name") << "Ada" << "ada l" << "secret"
            << QString(prefix + "The username is not valid for a macOS account. Try a short name with only lowercase "
                                "letters and digits.");
        QTest::newRow("empty password") << "Ada" << "ada" << ""
                                        << QString(prefix + "The password is not valid for a macOS account.");
    }

    void validation()
    {
        QFETCH(QString, fullName);
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, refusal);
        // The nested braces fill the account part (full name, username and the two flags) and then
        // the password.
        const MacProvisioningDraft draft{{fullName, username, false, true}, password};
        // value_or(QString()) maps an accepted draft to an empty string, which is what the "good"
        // row expects as its refusal.
        QCOMPARE(refusalOf(draft).value_or(QString()), refusal);
    }

    void linuxHostsRefuseEveryDraft_data()
    {
        QTest::addColumn<QString>("username");
        QTest::newRow("perfect draft") << "ada";
        QTest::newRow("bad user name too") << "Ada";
    }

    // The "Ada" row shows that the host check comes before the username check: the draft still
    // gets the host refusal, not the capital-letter one.
    void linuxHostsRefuseEveryDraft()
    {
        QFETCH(QString, username);
        // A default Sources reports no macOS guests. This local override takes effect over
        // m_macHost for the length of this function.
        HostCapabilities::Override host(HostCapabilities::Sources{});
        const MacProvisioningDraft draft{{QStringLiteral("Ada"), username, true, true}, QStringLiteral("secret")};
        QCOMPARE(refusalOf(draft),
                 QStringLiteral("Invalid configuration: Automatic account setup is for macOS guests. macOS virtual "
                                "machines need Apple's Virtualization framework on a Mac; they cannot run on Linux."));
    }

    void startOptionsCarryTheAccount()
    {
        const MacGuestProvisioning provisioning{{QStringLiteral("Ada"), QStringLiteral("ada"), true, false},
                                                QStringLiteral("secret")};
        // Builds start options from an accepted account and checks that the username and both
        // flags arrive in the guest provisioning part.
        const auto options = MacGuestProvisioningSupport::makeStartOptions(provisioning);
        QVERIFY(options && options->guestProvisioningOptions());
        QCOMPARE(options->guestProvisioningOptions()->userName(), QStringLiteral("ada"));
        QVERIFY(options->guestProvisioningOptions()->automaticLogin());
        QVERIFY(!options->guestProvisioningOptions()->remoteLogin());

        // The same account with an empty password must throw. The text after the prefix matches
        // the validation row, but here the prefix is "Failed to start VM:".
        const MacGuestProvisioning refused{{QStringLiteral("Ada"), QStringLiteral("ada"), true, false}, QString()};
        try {
            MacGuestProvisioningSupport::makeStartOptions(refused);
            QFAIL("an empty password was accepted");
        } catch (const HalvaneError &error) {
            QCOMPARE(error.description(),
                     QStringLiteral("Failed to start VM: The password is not valid for a macOS account."));
        }
    }
};

HALVANE_TEST_MAIN(TestMacGuestProvisioningSupport)
#include "tst_macguestprovisioningsupport.moc"
