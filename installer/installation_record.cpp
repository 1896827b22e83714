// The installation record below SOFTWARE\Ostrel\Installation: written after an installation,
// read back when an update starts. The account API key is never stored.
#include "installer/installer.h"

#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/steps.h"

#include <cstring>
#include <ctime>

namespace {

constexpr const char* installation_key = "\\Installation";
constexpr unsigned code_missing_value = 78;

// Null data is passed on with length 0, because strlen must not be given a null pointer.
int record_text(const char* name, const char* data)
{
    return registry_set_value(installation_key, name, data, data != nullptr ? std::strlen(data) : 0);
}

}  // namespace

// Returns 0, or the position of the write that failed, counted from 1: a failure on Database gives
// 4. The first failure stops the run and the values written before it stay in place, so a failed
// record can be partly new.
int record_installation(const char* nature)
{
    const installation_settings_record& settings = installation_settings;
    const struct {
        const char* name;
        const char* data;
    } values[] = {
        {"Product", settings.product}, {"Nature", nature},         {"System", settings.system},
        {"Database", settings.engine}, {"Account", settings.account}, {"Hostname", settings.hostname},
        {"Domain", settings.domain},
    };
    int number = 1;
    for (const auto& value : values) {
        if (record_text(value.name, value.data) != 0) return number;
        number++;
    }
    // Seven values have been written by now, so number is 8 and a failed Stamp is reported as 8.
    if (registry_set_number(installation_key, "Stamp", static_cast<unsigned>(std::time(nullptr))) != 0) return number;
    return 0;
}

// Replaces whatever the settings held before. update_mode calls this ahead of check_configuration
// and check_database, which test the account, engine and hostname filled in here; the account
// secret has to come from elsewhere.
int read_installation()
{
    installation_settings_record& settings = installation_settings;
    const struct {
        const char* name;
        // The address of the setting, so that the loop assigns to the shared settings themselves.
        const char** field;
    } values[] = {
        {"Product", &settings.product},   {"System", &settings.system},     {"Database", &settings.engine},
        {"Account", &settings.account},   {"Hostname", &settings.hostname}, {"Domain", &settings.domain},
    };
    for (const auto& value : values) {
        *value.field = registry_get_value(installation_key, value.name);
        // The setting is already null at this point, and those read before it keep their new
        // values.
        if (*value.field == nullptr) return static_cast<int>(install_error(code_missing_value, value.name, "missing"));
    }
    return 0;
}
