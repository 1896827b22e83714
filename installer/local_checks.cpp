// The checks every run mode starts with, and the unpack mode built from them.
#include "installer/installer.h"

#include "foundation/installation_settings.h"
#include "foundation/steps.h"
#include "service/package.h"

#include <cstring>

namespace {

// These belong to unpack_mode alone: a failed database check is 2 here but 3 in install_mode.
constexpr int status_configuration = 1;
constexpr int status_database = 2;
constexpr int status_unpack = 3;
constexpr unsigned code_incorrect_engine = 34;

struct required_value {
    // Points at the setting rather than holding its value, so the check sees what was set after
    // this table was built.
    const char* const* field;
    unsigned code;
    const char* subject;
};

// The order decides which error appears: with account and key both null, only code 30 is reported.
const required_value required_values[] = {
    {&installation_settings.account, 30, "account id"},
    {&installation_settings.key, 31, "account secret"},
    {&installation_settings.engine, 32, "database engine"},
    {&installation_settings.hostname, 33, "hostname "},
};

// An engine added here also needs a row in engine_environments, or install_mode ends with 6 after
// the package is installed. The message in check_database repeats these names by hand.
const char* const supported_engines[] = {"mysql", "mariadb", "postgres", "odbc"};

}  // namespace

int check_configuration()
{
    announce_step("check configuration");
    for (const required_value& value : required_values)
        if (*value.field == nullptr) return static_cast<int>(install_error(value.code, value.subject, "not specified"));
    return 0;
}

// The comparison is exact, so "MySQL" is refused with code 34, as is a null engine.
int check_database()
{
    announce_step("check database");
    const char* engine = installation_settings.engine;
    for (const char* supported : supported_engines)
        if (engine != nullptr && std::strcmp(engine, supported) == 0) return 0;
    return static_cast<int>(install_error(code_incorrect_engine, "database engine",
                                          "incorrect, should be one of (mysql, mariadb, postgres, odbc)"));
}

int check_hostname()
{
    announce_step("check hostname");
    return report_ok();
}

// check_configuration applies in full, so unpacking also requires the account id and secret.
int unpack_mode()
{
    if (check_configuration() != 0) return status_configuration;
    if (check_database() != 0) return status_database;
    if (package_unpack() != 0) return status_unpack;
    return 0;
}
