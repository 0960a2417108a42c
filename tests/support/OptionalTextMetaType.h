#pragma once

// Optional texts as Qt Test data columns. Qt 6 knows every copyable type without a declaration,
// and a declaration is harmful in a unity batch: once an earlier file of the batch has used the
// type, a Q_DECLARE_METATYPE of it no longer compiles. So none is made here or in a test file.

#include <QMetaType>
#include <QString>

#include <optional>

