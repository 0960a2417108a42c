/*
 * Checks that the power confirmation dialog turns a pending request into a message box and
 * resolves it once. A PendingRequestHolder plays the model: the dialog reads and clears the
 * request through the binding's getter and setter, and hands a confirmed request to the callback,
 * which records it. Each case sets the request, calls sync() so the dialog shows or drops its box,
 * answers or withdraws it, then lets posted events run before checking that the request is cleared
 * and the box is gone.
 */
#include "models/VMRecord.h"
#include "support/TestSupport.h"
#include "views/vmmanagement/VMPowerConfirmationDialog.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWidget>

using namespace halvane;

namespace {

// The window's pending request, as the sidebar model holds it.
struct PendingRequestHolder
{
    // Empty when no confirmation is wanted; the dialog clears it through the binding once the box
    // is answered.
    std::optional<VMPowerActionRequest> request;
    // Every request the dialog's callback received, in order; stays empty on cancel, escape or
    // withdrawal.
    QList<VMPowerActionRequest> confirmed;

    // Returns a getter and a setter over request; both capture this, so the holder must outlive
    // any dialog using the binding.
    VMPowerConfirmationDialog::Binding binding()
    {
        return {[this] { return request; },
                [this](const std::optional<VMPowerActionRequest> &value) { request = value; }};
    }
};

// Builds a request over a new Linux VM record with a fresh id, so a case can match the confirmed
// request back to it by id.
VMPowerActionRequest confirmationRequest(const QString &name, VMPowerAction action)
{
    VMRecord::Fields fields;
    fields.id = QUuid::createUuid();
    fields.name = name;
    fields.osType = VMOSType::linux;
    return VMPowerActionRequest(std::make_shared<VMRecord>(fields), action);
}

// Gives the event loop several passes, so a closing or clearing done through posted events has
// landed before the checks run.
void settleConfirmation()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class TestVMPowerConfirmationDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answers_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("confirm") << QStringLiteral("confirm") << true;
        QTest::newRow("Cancel") << QStringLiteral("cancel") << false;
        QTest::newRow("Escape") << QStringLiteral("escape") << false;
    }

    void answers()
    {
        QFETCH(QString, answer);
        QFETCH(bool, confirmed);
        QWidget window;
        window.show();
        PendingRequestHolder holder;
        // A failing QVERIFY inside the callback only returns from the lambda; the append is then
        // skipped and the size check below fails too.
        VMPowerConfirmationDialog dialog(&window, holder.binding(), [&](const VMPowerActionRequest &request) {
            // The binding is already clear when the request is handed on.
            QVERIFY(!holder.request);
            holder.confirmed.append(request);
        });
        // A name with markup checks that neither the title nor the message renders it as rich
        // text.
        holder.request = confirmationRequest(QStringLiteral("<b>Lab</b>"), VMPowerAction::forceStop);
        const QUuid id = holder.request->id;
        // sync() reads the binding and raises the box for the request now pending.
        dialog.sync();
        QMessageBox *box = dialog.dialog();
        QVERIFY(box);
        QVERIFY(box->isVisible());

        QCOMPARE(box->text(), QStringLiteral("Force Stop Virtual Machine?"));
        QCOMPARE(box->textFormat(), Qt::PlainText);
        bool sawMessage = false;
        // The name sits in one of the box's child labels, not in its title; every label carrying
        // it must be plain text.
        for (QLabel *label : box->findChildren<QLabel *>()) {
            if (label->text().contains(QStringLiteral("<b>Lab</b>"))) {
                sawMessage = true;
                QCOMPARE(label->textFormat(), Qt::PlainText);
            }
        }
        QVERIFY(sawMessage);
        auto *confirm = box->findChild<QPushButton *>(QStringLiteral("confirmButton"));
        auto *cancel = box->findChild<QPushButton *>(QStringLiteral("cancelButton"));
        QVERIFY(confirm && cancel);
        QCOMPARE(confirm->text(), QStringLiteral("Force Stop"));
        QCOMPARE(box->buttonRole(confirm), QMessageBox::DestructiveRole);
        // The destructive confirm is the default button, so Return in the box would confirm.
        QCOMPARE(box->defaultButton(), confirm);

        if (answer == QLatin1String("confirm"))
            confirm->click();
        else if (answer == QLatin1String("cancel"))
            cancel->click();
        else
            QTest::keyClick(box, Qt::Key_Escape);
        settleConfirmation();

        // Every answer clears the request; only confirm reaches the callback, with the record
        // whose id was noted before.
        QVERIFY(!holder.request);
        QCOMPARE(holder.confirmed.size(), confirmed ? 1 : 0);
        if (confirmed)
            QCOMPARE(holder.confirmed.first().id, id);
        QVERIFY(!dialog.dialog());
    }

    // A request withdrawn by the model closes the dialog without running anything.
    void withdrawnRequestClosesTheDialog()
    {
        QWidget window;
        window.show();
        PendingRequestHolder holder;
        VMPowerConfirmationDialog dialog(&window, holder.binding(),
                                         [&](const VMPowerActionRequest &request) { holder.confirmed.append(request); });
        holder.request = confirmationRequest(QStringLiteral("Debian"), VMPowerAction::stop);
        dialog.sync();
        // A QPointer, because the dialog may delete the box when the request goes; the check below
        // accepts deletion as well as hiding.
        QPointer<QMessageBox> box = dialog.dialog();
        QVERIFY(box);

        // Clearing the request outside the dialog and then syncing is the model withdrawing it.
        holder.request.reset();
        dialog.sync();
        settleConfirmation();

        QVERIFY(!box || !box->isVisible());
        QVERIFY(holder.confirmed.isEmpty());
    }
};

HALVANE_TEST_MAIN(TestVMPowerConfirmationDialog)
#include "tst_vmpowerconfirmationdialog.moc"
