/*
 * Builds the editing rows for a VM draft's shared folders and attached disk images. Each row shows
 * its path through DraftPathLabel, which elides the path in the middle again on every resize. Each
 * control forwards user actions to a closure given by the row's owner, and a closure left empty
 * makes its control do nothing. Beyond the values they were built with, the rows keep no model
 * state.
 */
#include "views/vmmanagement/DraftRows.h"

#include "views/designsystem/HvIcons.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

QToolButton *draftRowsRemoveButton(const QString &help, std::function<void()> onRemove, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    QIcon icon = hvSymbolIcon(QStringLiteral("trash"));
    // The trash symbol may be missing, so the theme's trash icon is tried next; when both are null
    // the button shows the help text so it is never blank.
    if (icon.isNull())
        icon = QIcon::fromTheme(QStringLiteral("user-trash"));
    button->setIcon(icon);
    if (icon.isNull())
        button->setText(help);
    button->setAutoRaise(true); // borderless
    button->setToolTip(help);
    button->setAccessibleName(help);
    // The closure is moved into the connection, which lives as long as parent; an empty one is
    // checked, so a click then does nothing.
    QObject::connect(button, &QToolButton::clicked, parent, [onRemove = std::move(onRemove)] {
        if (onRemove)
            onRemove();
    });
    return button;
}

QPushButton *draftRowsChooseButton(std::function<void()> onChoose, QWidget *parent)
{
    auto *button = new QPushButton(QObject::tr("Choose\u2026"), parent);
    QObject::connect(button, &QPushButton::clicked, parent, [onChoose = std::move(onChoose)] {
        if (onChoose)
            onChoose();
    });
    return button;
}

} // namespace

DraftPathLabel::DraftPathLabel(const QString &path, const QString &placeholder, QWidget *parent)
    : QLabel(parent)
    , m_path(path)
    , m_placeholder(placeholder)
{
    // Paths come from the user's disk: never rich text.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    // The ignored horizontal policy lets the layout make the label narrower than its path; the
    // text is then elided to fit instead of widening the row.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMinimumWidth(40);
    // Only an empty path gets the placeholder colour. Only a real path gets a tooltip, which holds
    // the full path because the shown text may be cut.
    if (m_path.isEmpty()) {
        setForegroundRole(QPalette::PlaceholderText);
    } else {
        setToolTip(m_path);
    }
    updateShownText();
}

void DraftPathLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    updateShownText();
}

void DraftPathLabel::updateShownText()
{
    const QString full = m_path.isEmpty() ? m_placeholder : m_path;
    // The width is clamped at zero for a label that has not been laid out yet. Elision starts from
    // the full string each time, so widening the label brings back text cut earlier.
    setText(fontMetrics().elidedText(full, Qt::ElideMiddle, qMax(0, contentsRect().width())));
}

SharedFolderDraftRow::SharedFolderDraftRow(const SharedFolder &folder, const QString &mountPointLabel,
                                           std::function<void()> onChooseDirectory,
                                           std::function<void(const QString &)> onMountPointChanged,
                                           std::function<void(bool)> onReadOnlyChanged,
                                           std::function<void()> onRemove, QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setSpacing(8);
    column->setContentsMargins(0, 4, 0, 4);

    auto *row = new QHBoxLayout;
    m_pathLabel = new DraftPathLabel(folder.localPath, tr("No folder chosen"), this);
    // Stretch 1 gives the path label all spare width and leaves the buttons at their own size.
    row->addWidget(m_pathLabel, 1);
    row->addWidget(draftRowsChooseButton(std::move(onChooseDirectory), this));
    m_remove = draftRowsRemoveButton(tr("Remove this shared folder"), std::move(onRemove), this);
    row->addWidget(m_remove);
    column->addLayout(row);

    m_mountPoint = new QLineEdit(folder.mountPoint, this);
    m_mountPoint->setPlaceholderText(mountPointLabel);
    m_mountPoint->setAccessibleName(mountPointLabel);
    // textEdited fires only for user typing, not for setText, so filling the field from the draft
    // does not echo back into the owner.
    connect(m_mountPoint, &QLineEdit::textEdited, this,
            [onMountPointChanged = std::move(onMountPointChanged)](const QString &text) {
                if (onMountPointChanged)
                    onMountPointChanged(text);
            });
    column->addWidget(m_mountPoint);

    m_readOnly = new QCheckBox(tr("Read Only"), this);
    // The initial state is set before toggled is connected, so building the row does not report a
    // change; a later setChecked would report one.
    m_readOnly->setChecked(folder.readOnly);
    connect(m_readOnly, &QCheckBox::toggled, this, [onReadOnlyChanged = std::move(onReadOnlyChanged)](bool on) {
        if (onReadOnlyChanged)
            onReadOnlyChanged(on);
    });
    column->addWidget(m_readOnly);
}

AttachmentDraftRow::AttachmentDraftRow(const QString &title, const QString &path, std::function<void()> onChooseFile,
                                       std::function<void()> onRemove, QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    m_pathLabel = new DraftPathLabel(path, tr("No file chosen"), this);
    // The caller's title becomes the accessible name, so the label is announced by what the image
    // is for, not only by its path.
    m_pathLabel->setAccessibleName(title);
    row->addWidget(m_pathLabel, 1);
    row->addWidget(draftRowsChooseButton(std::move(onChooseFile), this));
    m_remove = draftRowsRemoveButton(tr("Remove this image"), std::move(onRemove), this);
    row->addWidget(m_remove);
}

} // namespace halvane
