/*
 * Decides whether the render server needs an application group. current() computes the answer
 * once; requirement() holds the rule used to make it.
 */
#include "engine/qemu/GraphicsSandboxGroup.h"

namespace halvane {

GraphicsSandboxGroup::Requirement GraphicsSandboxGroup::current()
{
    // Computed on first call and cached; with no sandbox the answer is always notNeeded.
    static const Requirement requirement = GraphicsSandboxGroup::requirement(false, {});
    return requirement;
}

GraphicsSandboxGroup::Requirement GraphicsSandboxGroup::requirement(bool isSandboxed,
                                                                     const QStringList &groups)
{
    if (!isSandboxed)
        return Requirement::notNeeded();
    // For groups "", a 30-character name and "team.app", the result is group("team.app").
    for (const QString &group : groups) {
        if (!group.isEmpty() && group.size() <= maximumGroupLength)
            return Requirement::group(group);
    }
    return Requirement::unavailable();
}

} // namespace halvane
