#include "core/process/ChildLifetime.h"

#include <sys/prctl.h>
#include <unistd.h>

namespace halvane {

void endWithParent(pid_t parent, int signal) noexcept
{
    if (::prctl(PR_SET_PDEATHSIG, signal) != 0)
        ::_exit(127);
    // The parent may have ended between the fork and the request; the child then has another
    // parent already (init or a subreaper), and no signal would ever come.
    if (::getppid() != parent)
        ::_exit(127);
}

} // namespace halvane
