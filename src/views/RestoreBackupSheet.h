#pragma once

#include <QDialog>

#include <functional>

class QLineEdit;
class QPushButton;

namespace halvane {

class MacSheetLayout;

// "Restore Backup": asks for another name when the backup's VM name is taken. The sheet does
// not close itself; its presenter closes it when the model lets go of the rename.
class RestoreBackupSheet final : public QDialog
{
    Q_OBJECT

public:
    // `onNameEdited` receives every edit of the field; Cancel and Escape call `onCancel`,
    // Restore and Return `onRestore`.
    RestoreBackupSheet(const QString &restoreName, std::function<void(const QString &)> onNameEdited,
                       std::function<void()> onCancel, std::function<void()> onRestore, QWidget *parent = nullptr);

    QLineEdit *nameField() const { return m_name; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *restoreButton() const { return m_restore; }
    MacSheetLayout *sheetLayout() const { return m_layout; }

    static constexpr int sheetWidth = 440;

public Q_SLOTS:
    void reject() override;

private:
    void refresh();

    std::function<void(const QString &)> m_onNameEdited;
    std::function<void()> m_onCancel;
    std::function<void()> m_onRestore;
    QLineEdit *m_name;
    QPushButton *m_cancel;
    QPushButton *m_restore;
    MacSheetLayout *m_layout;
};

} // namespace halvane
