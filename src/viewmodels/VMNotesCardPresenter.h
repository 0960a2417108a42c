#pragma once

#include "core/async/Clock.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace halvane {

class ModelContext;
class VMRecord;

// The Overview tab's "Notes & Tags" card: the favourite mark, tags and free-form notes of one
// VM, written straight to its record in the library store. The favourite and tag edits are
// saved at once; notes 0.6 s after the last change of the text, and trimmed when the card
// goes away. Lives on the GUI thread.
class VMNotesCardPresenter final : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        ModelContext *modelContext = nullptr; // the main context the windows work on
        Clock *clock = nullptr;               // null: the system clock
        int maximumTags = 8;
        int maximumTagLength = 24;
    };

    static constexpr Milliseconds notesSaveDelay{600};

    explicit VMNotesCardPresenter(Dependencies dependencies, QObject *parent = nullptr);
    ~VMNotesCardPresenter() override;

    // Shows `vm` and loads its notes into the editor. Notes typed for the VM shown before and
    // not yet written go to that VM's record first.
    void setVM(std::shared_ptr<VMRecord> vm);
    const std::shared_ptr<VMRecord> &vm() const { return m_vm; }
    const Dependencies &dependencies() const { return m_dependencies; }

    bool isFavorite() const;
    void setFavorite(bool on);

    QStringList tags() const;
    // "3/8".
    QString tagCounter() const;
    const QString &newTag() const { return m_newTag; }
    void setNewTag(const QString &text);
    bool canAddTag() const;
    // Adds the add-tag field's text as a tag, or does nothing when it may not be added.
    void addTag();
    void removeTag(const QString &tag);

    // The card comes on screen: the editor shows the stored notes again.
    void loadDraft();
    const QString &notesDraft() const { return m_notesDraft; }
    // A change of the editor's text: (re)starts the delayed save.
    void setNotesDraft(const QString &text);
    bool hasPendingNotesSave() const { return m_pendingSave != nullptr; }
    // The card goes away: drops the delayed save and writes the trimmed draft if it differs
    // from the stored notes.
    void saveNotesIfNeeded();

    // White space and line breaks removed at both ends.
    static QString trimmed(const QString &text);
    // Whether `candidate` (untrimmed) may join `tags`.
    static bool admitsTag(const QString &candidate, const QStringList &tags, int maximumTags, int maximumTagLength);
    // Equal text up to canonical equivalence, letter case counting.
    static bool sameTag(const QString &a, const QString &b);

Q_SIGNALS:
    void changed();
    void notesDraftChanged();

private:
    struct PendingSave;

    void save();
    void touch(VMRecord &record);
    void writePendingNow();
    void writeNotes(const std::shared_ptr<VMRecord> &record, const QString &text);

    Dependencies m_dependencies;
    std::shared_ptr<VMRecord> m_vm;
    QString m_newTag;
    QString m_notesDraft;
    std::unique_ptr<PendingSave> m_pendingSave;
    std::unique_ptr<PendingSave> m_spentSave;
    QMetaObject::Connection m_recordConnection;
};

} // namespace halvane
