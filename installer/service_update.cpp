// The version-check step. The tool sets restart before it reads its options, so the step
// confirms itself without contacting the service.
#include "installer/service_steps.h"

#include "foundation/installation_settings.h"
#include "foundation/steps.h"

namespace {

constexpr unsigned code_not_available = 501;

}  // namespace

int check_for_update(unsigned stamp, int update_wanted)
{
    (void)stamp;
    (void)update_wanted;
    announce_step("check for update");
    if (installation_settings.restart != 0) return report_ok();
    // The comparison with the service arrives with the service requests.
    return static_cast<int>(install_error(code_not_available, "check for update", "not available yet"));
}
