#pragma once

#include "models/RecordValueTypes.h"

#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLineEdit;
class QToolButton;

namespace halvane {

// A picked path on one line, cut in the middle and shown whole as tooltip; the placeholder in
// the secondary colour while nothing is picked.
class DraftPathLabel final : public QLabel
{
    Q_OBJECT

public:
    DraftPathLabel(const QString &path, const QString &placeholder, QWidget *parent = nullptr);

    const QString &path() const { return m_path; }
    bool showsPlaceholder() const { return m_path.isEmpty(); }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateShownText();

    QString m_path;
    QString m_placeholder;
};

// One shared folder of a draft: its path, a chooser, its name in the guest and read-only
// switch. The owner wires the closures to its own model and rebuilds the row when it changes.
class SharedFolderDraftRow final : public QWidget
{
    Q_OBJECT

public:
    SharedFolderDraftRow(const SharedFolder &folder, const QString &mountPointLabel,
                         std::function<void()> onChooseDirectory,
                         std::function<void(const QString &)> onMountPointChanged,
                         std::function<void(bool)> onReadOnlyChanged, std::function<void()> onRemove,
                         QWidget *parent = nullptr);

    DraftPathLabel *pathLabel() const { return m_pathLabel; }
    QLineEdit *mountPointField() const { return m_mountPoint; }
    QCheckBox *readOnlySwitch() const { return m_readOnly; }
    QToolButton *removeButton() const { return m_remove; }

private:
    DraftPathLabel *m_pathLabel = nullptr;
    QLineEdit *m_mountPoint = nullptr;
    QCheckBox *m_readOnly = nullptr;
    QToolButton *m_remove = nullptr;
};

// One attached disk image of a draft: its path (announced with `title`), a chooser and removal.
class AttachmentDraftRow final : public QWidget
{
    Q_OBJECT

public:
    AttachmentDraftRow(const QString &title, const QString &path, std::function<void()> onChooseFile,
                       std::function<void()> onRemove, QWidget *parent = nullptr);

    DraftPathLabel *pathLabel() const { return m_pathLabel; }
    QToolButton *removeButton() const { return m_remove; }

private:
    DraftPathLabel *m_pathLabel = nullptr;
    QToolButton *m_remove = nullptr;
};

} // namespace halvane
