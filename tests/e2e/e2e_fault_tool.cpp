// ostrel-install with a stop point for the fault tests: OSTREL_FAULT_STEP="<step>:<n>" kills the run
// with SIGKILL at the n-th time the staging reaches that step, as an untimely kill -9 would.
#include "installer/installer.h"
#include "platform/platform.h"
#include "service/package.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string fault_step;
long fault_left = 0;

void fault_watch(const char* step)
{
    if (fault_step != step || --fault_left > 0) return;
    std::fflush(stdout);
    std::raise(SIGKILL);
}

}  // namespace

int main(int argument_count, char** argument_list)
{
    if (const char* wanted = std::getenv("OSTREL_FAULT_STEP")) {
        const char* colon = std::strchr(wanted, ':');
        if (colon != nullptr) {
            fault_step.assign(wanted, colon);
            fault_left = std::atol(colon + 1);
            package_stage_watch(fault_watch);
        }
    }
    char** arguments = platform_arguments(&argument_count, argument_list);
    return installer_main(argument_count, arguments);
}
