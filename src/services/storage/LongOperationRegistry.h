#pragma once

#include "core/async/Task.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QScopeGuard>
#include <QStringList>
#include <QUuid>

#include <type_traits>

namespace halvane {

// The long operations running now (cloning, installing macOS, importing, restoring a
// backup), by name, so that the quit prompt can warn that quitting interrupts them and other
// features can wait for them. Entries are never persisted. Lives on the GUI thread and is
// only touched there.
class LongOperationRegistry final : public QObject
{
    Q_OBJECT

public:
    explicit LongOperationRegistry(QObject *parent = nullptr);

    // The application's registry, made on first use.
    static LongOperationRegistry &shared();

    // One entry per running operation: its identifier and its display name. Two operations
    // with the same name are two entries.
    const QHash<QUuid, QString> &active() const { return m_active; }
    bool isEmpty() const { return m_active.isEmpty(); }
    qsizetype count() const { return m_active.size(); }
    // The names of the running operations in ascending order, repeated names included.
    QStringList activeNames() const;

    // Registers `name` under a new identifier until end() is called with it.
    QUuid begin(const QString &name);
    // Removes the entry; an identifier that is not (or no longer) registered is ignored.
    void end(const QUuid &id);

    // Runs `operation` (a callable returning a Task) while `name` is registered, and removes
    // the entry when it returns or throws, also when the tracking task is cancelled. The
    // operation is started only after the entry exists. Gives its result or rethrows its error.
    template<typename Operation>
    auto track(QString name, Operation operation)
        -> Task<typename std::invoke_result_t<Operation &>::ValueType>;

Q_SIGNALS:
    // An entry was added or removed.
    void activeChanged();

private:
    QHash<QUuid, QString> m_active;
};

template<typename Operation>
auto LongOperationRegistry::track(QString name, Operation operation)
    -> Task<typename std::invoke_result_t<Operation &>::ValueType>
{
    using Value = typename std::invoke_result_t<Operation &>::ValueType;

    QPointer<LongOperationRegistry> self(this);
    const QUuid id = begin(name);
    // Ends with this frame, however the operation ends; a registry gone meanwhile is not touched.
    const auto ended = qScopeGuard([self, id] {
        if (self)
            self->end(id);
    });
    Task<Value> task = operation();
    if constexpr (std::is_void_v<Value>) {
        co_await task;
    } else {
        Value value = co_await task;
        co_return value;
    }
}

} // namespace halvane
