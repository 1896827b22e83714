// Login and registration with the service: the login gates the package fetch, the registration ends
// a successful installation or update.
#include "installer/service_steps.h"

#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/steps.h"
#include "installer/installer.h"
#include "installer/working_directory.h"
#include "service/service.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr unsigned code_forbidden = 403;
constexpr unsigned code_remote = 500;

bool registration_empty(const char* text) { return text == nullptr || *text == 0; }

}  // namespace

// Returns 0 or the code of its failure line; fetch_package turns any nonzero result into its own 2
// and goes no further.
int check_authorization()
{
    installation_settings_record& settings = installation_settings;
    announce_step("check authorization");
    // Account and key are tested in turn before anything is sent, so a run lacking both reports
    // only the user.
    if (registration_empty(settings.account)) return static_cast<int>(install_error(code_forbidden, "user", "missing"));
    if (registration_empty(settings.key)) return static_cast<int>(install_error(code_forbidden, "password", "missing"));
    rest_client_report report{};
    char* answer = service_login(settings.account, settings.key, &report);
    // The record keeps the last answer for the run; an earlier one is given back.
    liberate(const_cast<char*>(settings.authorization));
    // Stored before it is judged, so even a null or refusing answer replaces the pointer just
    // freed and the record never keeps a dangling one.
    settings.authorization = answer;
    if (unsigned code = connection_failure(report)) return static_cast<int>(code);
    if (answer == nullptr) return static_cast<int>(install_error(code_forbidden, "authorization", "failure"));
    // Only the first nine characters are compared, so a longer text such as "forbidden: expired"
    // is refused too and printed whole as the detail.
    if (std::strncmp(answer, "forbidden", 9) == 0)
        return static_cast<int>(install_error(code_forbidden, "authorization", answer));
    return report_ok();
}

int register_package(const char* nature)
{
    const installation_settings_record& settings = installation_settings;
    // The install steps are handed no stamp, so the clock gives one; preparing and cleaning must
    // use the same value.
    auto stamp = static_cast<unsigned>(std::time(nullptr));
    announce_step("register package");
    // Everything the registration needs is known before the record is written.
    if (unsigned code = require_setting("service_host")) return static_cast<int>(code);
    if (unsigned code = require_security_settings()) return static_cast<int>(code);
    // The local record comes before the remote call and is not undone here when a later step
    // fails.
    if (record_installation(nature) != 0)
        return static_cast<int>(install_error(static_cast<unsigned>(errno), "local", "registration"));
    if (prepare_working_directory(stamp) != 0) return 1;
    rest_client_report report{};
    char* answer = service_install("wvorn64", nature, settings.system, settings.engine, settings.account,
                                   settings.hostname, settings.domain, &report);
    if (answer != nullptr) {
        liberate(answer);
        clean_working_directory(stamp);
        announce_step("installation terminated");
        return 0;
    }
    clean_working_directory(stamp);
    // Reached only with a null answer: a connection fault returns its own code, and 500 is left
    // for the rest.
    if (unsigned code = connection_failure(report)) return static_cast<int>(code);
    return static_cast<int>(install_error(code_remote, "remote", "registration"));
}
