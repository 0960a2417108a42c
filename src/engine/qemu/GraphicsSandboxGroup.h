#pragma once

#include <QString>
#include <QStringList>

namespace halvane {

// Whether the application can give the 3D render server a usable application group, whose
// name must prefix the server's shared-memory names inside an application sandbox.
class GraphicsSandboxGroup final
{
public:
    struct Requirement
    {
        enum class Kind {
            group,       // `identifier` must prefix the render server's shared-memory names
            notNeeded,   // no sandbox (or its signing information cannot be read)
            unavailable, // sandboxed, but no usable group declared
        };

        Kind kind = Kind::notNeeded;
        QString identifier; // for `group` only

        static Requirement group(QString identifier) { return {Kind::group, std::move(identifier)}; }
        static Requirement notNeeded() { return {Kind::notNeeded, {}}; }
        static Requirement unavailable() { return {Kind::unavailable, {}}; }

        bool operator==(const Requirement &) const = default;
    };

    // Longest group identifier that still leaves room for the render server's own suffix in
    // a shared-memory name.
    static constexpr int maximumGroupLength = 28;

    // This application's requirement. On Linux the application runs in no sandbox, so the
    // render server needs no group.
    static Requirement current();

    // Not sandboxed: notNeeded. Otherwise the first declared group that is not empty and at
    // most 28 characters long (a longer one is skipped, never shortened); none: unavailable.
    static Requirement requirement(bool isSandboxed, const QStringList &groups);
};

} // namespace halvane
