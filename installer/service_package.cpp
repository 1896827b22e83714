// Package retrieval and registration steps. Until the service requests exist, a run that reaches
// them stops here with a failure line that says so.
#include "installer/service_steps.h"

#include "foundation/steps.h"

int service_proxy = 0;

namespace {

constexpr unsigned code_not_available = 501;

}  // namespace

int fetch_package(unsigned stamp)
{
    (void)stamp;
    announce_step("fetch package");
    return static_cast<int>(install_error(code_not_available, "fetch package", "not available yet"));
}

int install_package()
{
    return static_cast<int>(install_error(code_not_available, "install package", "not available yet"));
}

int install_update()
{
    return static_cast<int>(install_error(code_not_available, "install update", "not available yet"));
}
