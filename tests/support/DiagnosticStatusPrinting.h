#pragma once

// Diagnostic statuses in Qt Test's failure messages, declared once for every test that compares
// them (a second definition in a unity batch would collide).

#include "models/DiagnosticReport.h"

#include <QTest>

namespace QTest {

template<>
inline char *toString(const halvane::DiagnosticStatus &status)
{
    return qstrdup(halvane::rawValue(status).toUtf8().constData());
}

} // namespace QTest
