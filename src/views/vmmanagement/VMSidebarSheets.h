#pragma once

#include <QDialog>
#include <QWidget>

#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace halvane {

class SidebarActivityIndicator;

// The sidebar sheets' error line: a warning symbol and the message in red, wrapping; nothing
// at all without a message.
class SheetErrorLabel final : public QWidget
{
    Q_OBJECT

public:
    explicit SheetErrorLabel(QWidget *parent = nullptr);
    void setMessage(const std::optional<QString> &message);
    QLabel *textLabel() const { return m_text; }

private:
    QLabel *m_text;
};

// "Delete VM?": to the Trash, or for good with the toggle on. Only collects the choice; the
// host runs the deletion. The name shown is the one the sheet was opened with.
class DeleteVMSheet final : public QDialog
{
    Q_OBJECT

public:
    DeleteVMSheet(const QString &vmName, bool permanently, QWidget *parent = nullptr);
    void setPermanently(bool permanently);
    bool permanently() const { return m_permanently; }

Q_SIGNALS:
    void permanentlyChanged(bool permanently);
    void deleteRequested();

private:
    void refresh();

    QString m_vmName;
    bool m_permanently;
    QLabel *m_message;
    QCheckBox *m_toggle;
    QWidget *m_warning;
    QPushButton *m_confirm;
};

// "Rename Virtual Machine": a name field whose text goes to the host as typed.
class RenameVMSheet final : public QDialog
{
    Q_OBJECT

public:
    explicit RenameVMSheet(const QString &name, QWidget *parent = nullptr);
    void setName(const QString &name);
    void setErrorMessage(const std::optional<QString> &message);
    void setBusy(bool busy);
    bool canSubmit() const;

Q_SIGNALS:
    void nameEdited(const QString &name);
    void renameRequested();

private:
    void refresh();

    QLineEdit *m_field;
    SheetErrorLabel *m_error;
    QPushButton *m_confirm;
    bool m_busy = false;
};

// "Clone Virtual Machine": the new name; while the clone runs nothing can be changed and the
// sheet stays.
class CloneVMSheet final : public QDialog
{
    Q_OBJECT

public:
    explicit CloneVMSheet(const QString &cloneName, QWidget *parent = nullptr);
    void setCloneName(const QString &name);
    void setErrorMessage(const std::optional<QString> &message);
    void setBusy(bool busy);
    bool canSubmit() const;

    void reject() override;

Q_SIGNALS:
    void cloneNameEdited(const QString &name);
    void cloneRequested();

private:
    void refresh();

    QLineEdit *m_field;
    SheetErrorLabel *m_error;
    SidebarActivityIndicator *m_progress;
    QPushButton *m_cancel;
    QPushButton *m_confirm;
    bool m_busy = false;
};

} // namespace halvane
