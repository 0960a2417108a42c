#pragma once

#include "viewmodels/VMPowerActionCoordinator.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

class QWidget;

namespace halvane {

// The main window's confirmation of a pending stop, force stop or restart: a window-modal
// dialog over `host`, shown while the bound request is present, with "Cancel" and the
// request's destructive confirm button. Any way of closing it clears the binding; only the
// confirm button then hands the request on.
class VMPowerConfirmationDialog final : public QObject
{
    Q_OBJECT

public:
    struct Binding
    {
        std::function<std::optional<VMPowerActionRequest>()> get;
        std::function<void(const std::optional<VMPowerActionRequest> &)> set;
    };
    using OnConfirm = std::function<void(const VMPowerActionRequest &)>;

    // `host` must outlive the dialog's use; the dialog is its child.
    VMPowerConfirmationDialog(QWidget *host, Binding request, OnConfirm onConfirm, QObject *parent = nullptr);
    ~VMPowerConfirmationDialog() override;

    // Follows the binding: opens the dialog for a request that appeared, closes it when the
    // request went away. The host calls it whenever the bound value changes.
    void sync();

    // The open dialog, if any (tests).
    QMessageBox *dialog() const { return m_box.data(); }

private:
    void finished(bool confirmed);

    QPointer<QWidget> m_host;
    Binding m_request;
    OnConfirm m_onConfirm;
    QPointer<QMessageBox> m_box;
    std::optional<QUuid> m_shownRequest;
};

} // namespace halvane
