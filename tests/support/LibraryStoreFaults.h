#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTest>

namespace halvane::test {

// From now on (or no longer) every insert and update of a VM record in the library store at
// `storePath` fails in the database, as it does on a full disk.
inline void failLibrarySaves(const QString &storePath, bool fail)
{
    const QString connection = QStringLiteral("library-store-saboteur");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(storePath);
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery query(db);
        const QStringList statements =
            fail ? QStringList{QStringLiteral("CREATE TRIGGER refuse_insert BEFORE INSERT ON VMRecord "
                                              "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"),
                               QStringLiteral("CREATE TRIGGER refuse_update BEFORE UPDATE ON VMRecord "
                                              "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")}
                 : QStringList{QStringLiteral("DROP TRIGGER IF EXISTS refuse_insert"),
                               QStringLiteral("DROP TRIGGER IF EXISTS refuse_update")};
        for (const QString &statement : statements)
            QVERIFY2(query.exec(statement), qPrintable(query.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
}

} // namespace halvane::test
