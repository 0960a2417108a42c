#pragma once

#include "services/storage/StoreError.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QStringList>

namespace halvane::StoreSchema {

inline const QString version = QStringLiteral("1.0.0");

// Column names of the entities, in schema order.
QStringList vmRecordColumns();
QStringList appSettingsColumns();
QStringList vmSnapshotColumns();

// Checks that an opened database is empty or has this build's layout, without changing
// anything (safe on a read-only connection). Throws StoreError.
void verify(QSqlDatabase &database);

// Prepares an opened database: WAL journal, then creates the tables of an empty database or
// checks that an existing one has this build's layout. Throws StoreError.
void prepare(QSqlDatabase &database, bool onDisk);

// Classifies a database error: "not a database" and "corrupt" are damage; everything else
// (permissions, a full disk, a busy lock, I/O) is passing.
StoreError errorFor(const QSqlError &error, const QString &whileDoing);

} // namespace halvane::StoreSchema
