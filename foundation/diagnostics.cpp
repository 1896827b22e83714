// Diagnostic switches and the message dispatch behind log_message and its kind-named variants.
// The REST debug level is read from the environment once it exists, and again on every call until then.
#include "foundation/diagnostics.h"

#include "foundation/activity_log.h"
#include "foundation/installation_settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

installation_settings_record installation_settings;
int log_mode = 0;

namespace {

int diagnostics_rest_level = -1;  // -1: RESTDEBUG not read yet

// The kind word selects nothing today; it is kept so every text says what it is.
int diagnostics_dispatch(const char* kind, const char* text)
{
    (void)kind;
    if (log_mode & log_mode_file) log_append(text);
    return 0;
}

}  // namespace

int check_verbose() { return installation_settings.verbose; }

int check_debug() { return installation_settings.debug; }

int check_keep_bodies() { return installation_settings.debug == debug_requested ? 1 : 0; }

int check_rest_debug()
{
    if (check_debug() != 0) return 1;
    if (diagnostics_rest_level == -1) {
        const char* level = std::getenv("RESTDEBUG");
        if (level == nullptr) return 0;
        diagnostics_rest_level = std::atoi(level);
    }
    return diagnostics_rest_level;
}

int log_message(const char* text) { return diagnostics_dispatch("message", text); }
int log_format(const char* format, ...)
{
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    int written = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (written < 0) return 0;
    return log_message(line);
}

int log_warning(const char* text) { return diagnostics_dispatch("warning", text); }
int log_failure(const char* text) { return diagnostics_dispatch("failure", text); }
int log_transaction(const char* text) { return diagnostics_dispatch("transaction", text); }

int rest_message(const char* text)
{
    if (check_rest_debug() != 0) log_message(text);
    return 0;
}
