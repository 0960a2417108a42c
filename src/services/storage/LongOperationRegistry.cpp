/*
 * Keeps a hash from fresh UUIDs to operation names. begin adds an entry and always emits
 * activeChanged, while end emits only when it actually removed something. shared returns one
 * process-wide instance that is never destroyed.
 */
#include "services/storage/LongOperationRegistry.h"


namespace halvane {

LongOperationRegistry::LongOperationRegistry(QObject *parent) : QObject(parent)
{
}

LongOperationRegistry &LongOperationRegistry::shared()
{
    // Never destroyed: operations may still end while the application shuts down.
    static LongOperationRegistry *const instance = new LongOperationRegistry();
    return *instance;
}

QStringList LongOperationRegistry::activeNames() const
{
    QStringList names = m_active.values();
    names.sort();
    return names;
}

QUuid LongOperationRegistry::begin(const QString &name)
{
    const QUuid id = QUuid::createUuid();
    m_active.insert(id, name);
    Q_EMIT activeChanged();
    return id;
}

void LongOperationRegistry::end(const QUuid &id)
{
    if (m_active.remove(id))
        Q_EMIT activeChanged();
}

} // namespace halvane
