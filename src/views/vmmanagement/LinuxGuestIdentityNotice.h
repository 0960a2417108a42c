#pragma once

#include "viewmodels/LinuxGuestIdentityNoticePresenter.h"

#include <QWidget>

class QPushButton;

namespace halvane {

class HvCard;

// The "Network Identity" card of a copied Linux VM; hidden while the presenter says so.
class LinuxGuestIdentityNotice final : public QWidget
{
    Q_OBJECT

public:
    LinuxGuestIdentityNotice(VMDetailViewModel *viewModel, LinuxGuestIdentityNoticePresenter::Dependencies dependencies,
                             QWidget *parent = nullptr);

    LinuxGuestIdentityNoticePresenter *presenter() const { return m_presenter; }
    QPushButton *copyButton() const { return m_copy; }
    QPushButton *dismissButton() const { return m_dismiss; }

private:
    void refresh();

    LinuxGuestIdentityNoticePresenter *m_presenter;
    HvCard *m_card;
    QPushButton *m_copy;
    QPushButton *m_dismiss;
};

} // namespace halvane
