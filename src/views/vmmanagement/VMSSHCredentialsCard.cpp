/*
 * Builds a card where the user sets the SSH username and private key path of a VM, showing the
 * state held by a VMSSHCredentialsCardPresenter. User input flows one way into the presenter:
 * edits go to setUsername, Choose runs the picker and passes a non-empty path to pickKey, and
 * Clear and Save call the presenter directly. The presenter's changed signal drives refresh, which
 * rereads every displayed value from it. The presenter reloads each time the card is shown, and
 * the key picker can be swapped through the constructor, with pickKeyFile as the default.
 */
#include "views/vmmanagement/VMSSHCredentialsCard.h"

#include "models/VMRecord.h"
#include "views/components/FilePanel.h"
#include "views/components/SymbolTextLabel.h"
#include "views/designsystem/HvCard.h"
#include "views/designsystem/HvSectionValue.h"
#include "views/designsystem/HvTokens.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvane {

namespace {

// A fixed 120 px width keeps the "Username" and "Private Key" captions the same size, so the field
// and the key path in both rows start at the same x.
QLabel *sshCardColumnLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFixedWidth(120);
    Hv::setForegroundStyle(label, Hv::SystemColor::secondaryLabel);
    return label;
}

} // namespace

// An empty picker falls back to pickKeyFile, so m_picker is always callable when Choose is
// clicked; the presenter is parented to the card.
VMSSHCredentialsCard::VMSSHCredentialsCard(VMDetailViewModel *viewModel,
                                           VMSSHCredentialsCardPresenter::Dependencies dependencies,
                                           QWidget *parent, KeyPicker picker)
    : QWidget(parent), m_presenter(new VMSSHCredentialsCardPresenter(viewModel, std::move(dependencies), this)),
      m_picker(picker ? std::move(picker) : KeyPicker(&VMSSHCredentialsCard::pickKeyFile))
{
    // Built without a parent and handed to HvCard at the end of the constructor, which wraps it
    // under the card title.
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    m_explanation = new QLabel(content);
    m_explanation->setWordWrap(true);
    m_explanation->setFont(Hv::font(Hv::TextStyle::caption));
    Hv::setForegroundStyle(m_explanation, Hv::SystemColor::secondaryLabel);
    column->addWidget(m_explanation);

    auto *userRow = new QHBoxLayout;
    userRow->addWidget(sshCardColumnLabel(tr("Username"), content));
    m_username = new QLineEdit(content);
    // Usernames are typed exactly, so the input method is told not to capitalise or predict text.
    m_username->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    userRow->addWidget(m_username, 1);
    column->addLayout(userRow);

    auto *keyRow = new QHBoxLayout;
    keyRow->addWidget(sshCardColumnLabel(tr("Private Key"), content));
    m_keyPath = new HvMiddleElidedLabel(QString(), content);
    m_keyPath->setFont(Hv::font(Hv::TextStyle::caption));
    keyRow->addWidget(m_keyPath, 1);
    m_choose = new QPushButton(tr("Choose\u2026"), content);
    m_clear = new QPushButton(tr("Clear"), content);
    keyRow->addWidget(m_choose);
    keyRow->addWidget(m_clear);
    column->addLayout(keyRow);

    auto *saveRow = new QHBoxLayout;
    saveRow->addStretch(1);
    m_saved = new SymbolTextLabel(QStringLiteral("checkmark.circle.fill"), tr("Saved"), Hv::TextStyle::caption,
                                  Hv::SystemColor::green, content);
    saveRow->addWidget(m_saved);
    m_save = new QPushButton(tr("Save"), content);
    m_save->setDefault(true);
    saveRow->addWidget(m_save);
    column->addLayout(saveRow);

    auto *card = new HvCard(content, tr("SSH Access (for MCP)"), 16, 10, this);
    m_card = card;
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);

    // textEdited fires only for user edits, not for setText in refresh, so pushing the presenter's
    // username back into the field never loops back into setUsername.
    connect(m_username, &QLineEdit::textEdited, m_presenter, &VMSSHCredentialsCardPresenter::setUsername);
    connect(m_choose, &QPushButton::clicked, this, [this] {
        const QString path = m_picker(this);
        // An empty path means the picker was cancelled, and the presenter is left untouched.
        if (!path.isEmpty())
            m_presenter->pickKey(path);
    });
    connect(m_clear, &QPushButton::clicked, m_presenter, &VMSSHCredentialsCardPresenter::clear);
    connect(m_save, &QPushButton::clicked, m_presenter, &VMSSHCredentialsCardPresenter::save);
    connect(m_presenter, &VMSSHCredentialsCardPresenter::changed, this, &VMSSHCredentialsCard::refresh);
    // Fills the widgets from the presenter once before any changed signal arrives.
    refresh();
}

void VMSSHCredentialsCard::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Runs after the base handler on every show, so reopening the card picks up stored credentials
    // again.
    m_presenter->load();
}

void VMSSHCredentialsCard::refresh()
{
    const auto &vm = m_presenter->vm();
    // Only the card is hidden, not the outer widget, when there is no VM or the VM is detached
    // from the store.
    m_card->setVisible(vm && !vm->isDetachedFromStore());
    m_explanation->setText(m_presenter->explanation());
    m_username->setPlaceholderText(m_presenter->usernamePlaceholder());
    // setText would move the cursor and drop the undo history, so it is skipped when the text
    // already matches, which is the case right after the user's own edit comes back through
    // changed.
    if (m_username->text() != m_presenter->username())
        m_username->setText(m_presenter->username());
    m_keyPath->setFullText(m_presenter->keyText());
    // The key text is drawn in the primary colour only when a key path is set, and otherwise in
    // the secondary colour.
    Hv::setForegroundStyle(m_keyPath, m_presenter->keyPath() ? Hv::SystemColor::primaryLabel
                                                             : Hv::SystemColor::secondaryLabel);
    m_clear->setVisible(m_presenter->keyPath().has_value());
    m_saved->setVisible(m_presenter->saveConfirmation());
}

QString VMSSHCredentialsCard::pickKeyFile(QWidget *parent)
{
    // Keys live in a hidden folder and have hidden neighbours.
    FilePanel::Options options;
    options.kind = FilePanelFolders::Kind::sshKeys;
    options.mode = FilePanel::Mode::openFile;
    options.title = tr("SSH Private Key");
    options.message = tr("Select the SSH private key for this guest");
    options.showsHidden = true;
    // A cancelled panel becomes an empty string, which the Choose handler treats as "nothing
    // picked".
    return FilePanel::run(parent, options).value_or(QString());
}

} // namespace halvane
