// The database environment the installed product reads from SOFTWARE\Ostrel\Environment:
// six values for the chosen engine, then the common display values.
#include "installer/installer.h"

#include "foundation/bounded_text.h"
#include "foundation/installation_settings.h"
#include "foundation/tool_settings.h"
#include "foundation/steps.h"
#include "installer/working_directory.h"
#include "platform/platform.h"

#include <cstring>

namespace {

constexpr const char* environment_key = "\\Environment";
constexpr std::size_t gigo_area = 1024;

struct engine_environment {
    const char* engine;
    const char* type;
    const char* host;
    const char* user;
};

const engine_environment engine_environments[] = {
    {"mariadb", "MARIA", "localhost:3306:0", "qrdbql"},
    {"mysql", "MYSQL", "localhost:3306:0", "qrdbql"},
    {"postgres", "PGSQL", "localhost:5432:0", "postgres"},
    {"odbc", "ODBC", "localhost:1422:0", "qrdbql"},
};

bool environment_write(const char* name, const char* data)
{
    return registry_set_value(environment_key, name, data, std::strlen(data)) == 0;
}

}  // namespace

int write_database_environment()
{
    const char* engine = installation_settings.engine;
    const engine_environment* chosen = nullptr;
    for (const engine_environment& candidate : engine_environments)
        if (engine != nullptr && std::strcmp(engine, candidate.engine) == 0) chosen = &candidate;
    if (chosen == nullptr) return 1;
    // Without a configured password there is nothing sound to write; the user learns which setting.
    const char* password = tool_settings.database_password.c_str();
    if (require_setting("database_password") != 0) return 1;

    // Formatted first: an install path too long for the value leaves the environment untouched.
    char gigo[gigo_area];
    const char* path = installation_settings.install_path;
    const char separator = platform_path_separator;
    if (!text_format(gigo, sizeof gigo, "=1200,1000,4:%s%cfonts%cstandard.fmf:%s%cimages%cstandard.rgb:F00", path,
                     separator, separator, path, separator, separator))
        return 1;

    const char* const values[][2] = {
        {"QRDBTYPE", chosen->type}, {"QRDBHOST", chosen->host}, {"QRDBUSER", chosen->user},
        {"QRDBPASS", password},     {"QRDBBASE", "qrdbql"},     {"QRDBTLS", "ON"},
        {"GIGO", gigo},             {"GRAPHOFF", "1"},          {"GRAPHON", "0"},
        {"SINGXML", "true"},        {"XMLECHO", "0"},
    };
    for (const auto& value : values)
        if (!environment_write(value[0], value[1])) return 1;
    return 0;
}
