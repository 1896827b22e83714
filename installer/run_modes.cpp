// The run modes that talk to the service: installation, update and version check. Each is a
// fixed sequence of steps; the first failure ends the run with the mode's status for that step.
#include "installer/installer.h"

#include "foundation/steps.h"
#include "installer/service_steps.h"

#include <ctime>

namespace {

unsigned mode_stamp() { return static_cast<unsigned>(std::time(nullptr)); }

}  // namespace

int install_mode()
{
    unsigned stamp = mode_stamp();
    announce_step("installation of ostrel");
    if (check_configuration() != 0) return 1;
    if (check_database() != 0) return 3;
    if (check_for_update(stamp, 1) != 0) return 3;
    if (check_hostname() != 0) return 3;
    if (fetch_package(stamp) != 0) return 4;
    if (install_package() != 0) return 5;
    if (write_database_environment() != 0) return 6;
    return report_ok();
}

int update_mode()
{
    unsigned stamp = mode_stamp();
    announce_step("update of ostrel");
    if (read_installation() != 0) return 1;
    if (check_configuration() != 0) return 1;
    if (check_database() != 0) return 3;
    if (check_for_update(stamp, 1) != 0) return 3;
    if (check_hostname() != 0) return 3;
    if (fetch_package(stamp) != 0) return 4;
    if (install_update() != 0) return 5;
    return report_ok();
}

int check_mode()
{
    unsigned stamp = mode_stamp();
    announce_step("verification of product version check");
    if (check_configuration() != 0) return 1;
    if (check_database() != 0) return 2;
    if (check_for_update(stamp, 0) != 0) return 3;
    return 0;
}
