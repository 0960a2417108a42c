/*
 * Keeps one window-modal QMessageBox in step with a request read and cleared through a get/set
 * binding. sync compares the bound request's id with the id on screen: no request closes the box,
 * the same id keeps it, and a new id replaces it. When the box finishes, finished reads the
 * request once more, clears both the binding and the shown id, and passes the request to the
 * confirm callback only when the confirm button was clicked.
 */
#include "views/vmmanagement/VMPowerConfirmationDialog.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace halvane {

VMPowerConfirmationDialog::VMPowerConfirmationDialog(QWidget *host, Binding request, OnConfirm onConfirm,
                                                     QObject *parent)
    : QObject(parent), m_host(host), m_request(std::move(request)), m_onConfirm(std::move(onConfirm))
{
}

VMPowerConfirmationDialog::~VMPowerConfirmationDialog()
{
    if (m_box) {
        // Disconnecting first keeps anything the box emits while it is deleted away from this
        // object.
        m_box->disconnect(this);
        delete m_box.data();
    }
}

void VMPowerConfirmationDialog::sync()
{
    const std::optional<VMPowerActionRequest> request = m_request.get ? m_request.get() : std::nullopt;
    if (!request) {
        if (m_box) {
            // Disconnected before close, because closing it emits finished, and the handler would
            // write to the binding again.
            m_box->disconnect(this);
            m_box->close();
            m_box->deleteLater();
        }
        m_shownRequest.reset();
        return;
    }
    if (m_box && m_shownRequest == request->id)
        return;
    if (m_box) {
        // Keeps the old box's finished handler from clearing the binding, which now holds the
        // newer request.
        m_box->disconnect(this);
        m_box->deleteLater();
    }

    auto *box = new QMessageBox(m_host);
    box->setObjectName(QStringLiteral("vmPowerConfirmation"));
    box->setIcon(QMessageBox::Warning);
    box->setWindowModality(Qt::WindowModal);
    // VM names come from the user: never read them as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(request->title);
    box->setInformativeText(request->message);
    // The informative text sits in a label of its own, so setting the format on every label covers
    // it too.
    for (QLabel *label : box->findChildren<QLabel *>())
        label->setTextFormat(Qt::PlainText);
    QPushButton *cancel = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    QPushButton *confirm = box->addButton(request->confirmButtonTitle, QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirmButton"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    box->setDefaultButton(confirm);
    box->setEscapeButton(cancel);
    connect(box, &QMessageBox::finished, this, [this, box, confirm] {
        const bool confirmed = box->clickedButton() == confirm;
        box->deleteLater();
        finished(confirmed);
    });
    m_box = box;
    m_shownRequest = request->id;
    box->open();
}

void VMPowerConfirmationDialog::finished(bool confirmed)
{
    // Read before the binding is cleared below; after set(nullopt) the getter would have nothing
    // to hand on.
    const std::optional<VMPowerActionRequest> request = m_request.get ? m_request.get() : std::nullopt;
    m_box = nullptr;
    m_shownRequest.reset();
    if (m_request.set)
        m_request.set(std::nullopt);
    if (confirmed && request && m_onConfirm)
        m_onConfirm(*request);
}

} // namespace halvane
