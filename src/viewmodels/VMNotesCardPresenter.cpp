/*
 * Edits one VM's favourite mark, tags and notes straight on its shared VMRecord and saves the
 * model context after each change. Favourite and tag edits write and save at once. Editor changes
 * go through setNotesDraft, which schedules a single delayed PendingSave holding the record and
 * the text. setVM flushes that save when a different VM is shown, and saveNotesIfNeeded replaces
 * it with an immediate write of the trimmed draft. Every write also stamps updatedAt from the
 * injected clock.
 */
#include "viewmodels/VMNotesCardPresenter.h"

#include "core/text/TextTrimming.h"
#include "models/VMRecord.h"
#include "services/storage/ModelContext.h"
#include "utilities/TextCharacters.h"

namespace halvane {

// A delayed write holds the record and the text taken when it was scheduled.
struct VMNotesCardPresenter::PendingSave
{
    // Kept so the delayed write reaches the VM the text was typed for, even after m_vm points
    // elsewhere.
    std::shared_ptr<VMRecord> record;
    QString text;
    std::unique_ptr<ClockTimer> timer;
};

VMNotesCardPresenter::VMNotesCardPresenter(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_dependencies(dependencies)
{
    if (!m_dependencies.clock)
        m_dependencies.clock = &Clock::system();
}

VMNotesCardPresenter::~VMNotesCardPresenter() = default;

void VMNotesCardPresenter::setVM(std::shared_ptr<VMRecord> vm)
{
    // VMs are compared by id, so the same VM arriving as another record object keeps the draft and
    // the delayed save.
    const bool sameVM = m_vm && vm && m_vm->id() == vm->id();
    // Typing right before another VM is shown must not be lost with the cancelled delay.
    if (!sameVM)
        writePendingNow();
    disconnect(m_recordConnection);
    m_vm = std::move(vm);
    if (m_vm)
        m_recordConnection = connect(m_vm.get(), &VMRecord::changed, this, &VMNotesCardPresenter::changed);
    if (!sameVM)
        loadDraft();
    Q_EMIT changed();
}

void VMNotesCardPresenter::loadDraft()
{
    setNotesDraft(m_vm ? m_vm->notes().value_or(QString()) : QString());
}

bool VMNotesCardPresenter::isFavorite() const
{
    return m_vm && m_vm->isFavorite().value_or(false);
}

void VMNotesCardPresenter::setFavorite(bool on)
{
    if (!m_vm)
        return;
    // Clearing stores nullopt rather than false; isFavorite reads both as not favourite.
    m_vm->setIsFavorite(on ? std::optional<bool>(true) : std::nullopt);
    touch(*m_vm);
    save();
}

QStringList VMNotesCardPresenter::tags() const
{
    return m_vm ? m_vm->tags() : QStringList();
}

QString VMNotesCardPresenter::tagCounter() const
{
    return QStringLiteral("%1/%2").arg(tags().size()).arg(m_dependencies.maximumTags);
}

void VMNotesCardPresenter::setNewTag(const QString &text)
{
    if (m_newTag == text)
        return;
    m_newTag = text;
    Q_EMIT changed();
}

bool VMNotesCardPresenter::canAddTag() const
{
    return m_vm && admitsTag(m_newTag, m_vm->tags(), m_dependencies.maximumTags, m_dependencies.maximumTagLength);
}

void VMNotesCardPresenter::addTag()
{
    if (!canAddTag())
        return;
    // admitsTag has already checked the trimmed text, so the trimmed text is what gets stored.
    QStringList next = m_vm->tags();
    next.append(trimmed(m_newTag));
    m_vm->setTags(next);
    touch(*m_vm);
    save();
    setNewTag(QString());
}

void VMNotesCardPresenter::removeTag(const QString &tag)
{
    if (!m_vm)
        return;
    QStringList next = m_vm->tags();
    // Every entry canonically equal to the tag is removed, not only the first one.
    next.removeIf([&](const QString &existing) { return sameTag(existing, tag); });
    m_vm->setTags(next);
    touch(*m_vm);
    save();
}

void VMNotesCardPresenter::setNotesDraft(const QString &text)
{
    m_notesDraft = text;
    Q_EMIT notesDraftChanged();

    // Any earlier delayed save and the previous timer that fired are dropped here, so only the
    // newest text is pending. With no VM nothing is scheduled.
    m_pendingSave.reset();
    m_spentSave.reset();
    if (!m_vm)
        return;
    auto pending = std::make_unique<PendingSave>();
    pending->record = m_vm;
    pending->text = text;
    pending->timer = m_dependencies.clock->schedule(notesSaveDelay, Clock::Repeat::Once, [this] {
        // The firing timer belongs to this save: it is kept until a later change, not
        // destroyed inside its own callback.
        m_spentSave = std::move(m_pendingSave);
        writeNotes(m_spentSave->record, m_spentSave->text);
    });
    m_pendingSave = std::move(pending);
}

void VMNotesCardPresenter::writePendingNow()
{
    if (!m_pendingSave)
        return;
    // Copied out first, because reset() destroys the PendingSave that owns them.
    const std::shared_ptr<VMRecord> record = m_pendingSave->record;
    const QString text = m_pendingSave->text;
    m_pendingSave.reset();
    writeNotes(record, text);
}

void VMNotesCardPresenter::writeNotes(const std::shared_ptr<VMRecord> &record, const QString &text)
{
    if (!record || record->isDetachedFromStore())
        return;
    // Merely showing a VM loads its notes into the editor; that must not rewrite them.
    if (text == record->notes().value_or(QString()))
        return;
    // The text is stored untrimmed; an empty text clears the notes to nullopt.
    record->setNotes(text.isEmpty() ? std::nullopt : std::optional<QString>(text));
    touch(*record);
    save();
}

void VMNotesCardPresenter::saveNotesIfNeeded()
{
    m_pendingSave.reset();
    if (!m_vm || m_vm->isDetachedFromStore())
        return;
    // Unlike the delayed write, this path trims. For example, "hello\n" is stored as "hello", and
    // a draft of blanks only clears the notes.
    const QString text = trimmed(m_notesDraft);
    if (text == m_vm->notes().value_or(QString()))
        return;
    m_vm->setNotes(text.isEmpty() ? std::nullopt : std::optional<QString>(text));
    touch(*m_vm);
    save();
}

QString VMNotesCardPresenter::trimmed(const QString &text)
{
    return trimWhitespaceAndNewlines(text);
}

bool VMNotesCardPresenter::admitsTag(const QString &candidate, const QStringList &tags, int maximumTags,
                                     int maximumTagLength)
{
    const QString tag = trimmed(candidate);
    // With the defaults, a ninth tag or a tag 25 characters long (as counted by
    // TextCharacters::count) is refused, and so is a blank one.
    if (tag.isEmpty() || TextCharacters::count(tag) > maximumTagLength || tags.size() >= maximumTags)
        return false;
    return std::none_of(tags.cbegin(), tags.cend(), [&](const QString &existing) { return sameTag(existing, tag); });
}

bool VMNotesCardPresenter::sameTag(const QString &a, const QString &b)
{
    // Comparing in NFC makes a precomposed "é" equal to "e" followed by a combining acute accent,
    // while "Tag" and "tag" stay distinct.
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

void VMNotesCardPresenter::touch(VMRecord &record)
{
    record.setUpdatedAt(m_dependencies.clock->now());
}

void VMNotesCardPresenter::save()
{
    // Without a model context, changes stay only in memory.
    if (!m_dependencies.modelContext)
        return;
    try {
        m_dependencies.modelContext->save();
    } catch (...) {
        // The change stays in the record in memory; the card has nowhere to tell it.
    }
}

} // namespace halvane
