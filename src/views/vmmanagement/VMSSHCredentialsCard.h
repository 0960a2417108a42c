#pragma once

#include "viewmodels/VMSSHCredentialsCardPresenter.h"

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace halvane {

class HvMiddleElidedLabel;
class SymbolTextLabel;

// The "SSH Access (for MCP)" card. The key is picked in a file dialog that shows hidden
// files, since keys live in ~/.ssh.
class VMSSHCredentialsCard final : public QWidget
{
    Q_OBJECT

public:
    // Runs the open panel; gives the chosen path or an empty text when cancelled.
    using KeyPicker = std::function<QString(QWidget *parent)>;

    VMSSHCredentialsCard(VMDetailViewModel *viewModel, VMSSHCredentialsCardPresenter::Dependencies dependencies,
                         QWidget *parent = nullptr, KeyPicker picker = {});

    VMSSHCredentialsCardPresenter *presenter() const { return m_presenter; }
    QLineEdit *usernameField() const { return m_username; }
    QPushButton *chooseButton() const { return m_choose; }
    QPushButton *clearButton() const { return m_clear; }
    QPushButton *saveButton() const { return m_save; }

    static QString pickKeyFile(QWidget *parent);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    VMSSHCredentialsCardPresenter *m_presenter;
    KeyPicker m_picker;
    QWidget *m_card;
    QLabel *m_explanation;
    QLineEdit *m_username;
    HvMiddleElidedLabel *m_keyPath;
    QPushButton *m_choose;
    QPushButton *m_clear;
    QPushButton *m_save;
    SymbolTextLabel *m_saved;
};

} // namespace halvane
