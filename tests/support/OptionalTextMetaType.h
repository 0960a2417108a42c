#pragma once

// Optional texts as Qt Test data columns. Declared in one place: test files of one folder may be
// compiled together in one unity batch, where a second declaration would be a redefinition.

#include <QMetaType>
#include <QString>

#include <optional>

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<bool>)
