#pragma once

#include "viewmodels/VMNotesCardPresenter.h"

#include <QWidget>

class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace halvane {

// The Overview tab's "Notes & Tags" card. The notes are saved one last time when the card is
// hidden, the way leaving the tab ends the editing.
class VMNotesCard final : public QWidget
{
    Q_OBJECT

public:
    explicit VMNotesCard(VMNotesCardPresenter::Dependencies dependencies, QWidget *parent = nullptr);
    ~VMNotesCard() override;

    VMNotesCardPresenter *presenter() const { return m_presenter; }
    QCheckBox *favoriteSwitch() const { return m_favorite; }
    QLineEdit *tagField() const { return m_tagField; }
    QPushButton *addButton() const { return m_addButton; }
    QPlainTextEdit *notesEditor() const { return m_notes; }
    QLabel *tagCounter() const { return m_counter; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    void rebuildChips();
    int chipColumns() const;

    VMNotesCardPresenter *m_presenter;
    QWidget *m_card;
    QCheckBox *m_favorite;
    QLabel *m_counter;
    QWidget *m_chipArea;
    QGridLayout *m_chips;
    QLabel *m_noTags;
    QLineEdit *m_tagField;
    QPushButton *m_addButton;
    QPlainTextEdit *m_notes;
    QStringList m_shownTags;
    int m_shownColumns = 0;
};

} // namespace halvane
