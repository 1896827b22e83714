// The activity log file: opened, appended to and closed for every line, so lines of several
// processes sharing the file interleave whole.
#include "foundation/activity_log.h"

#include "foundation/diagnostics.h"
#include "foundation/memory.h"
#include "platform/platform.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr int log_code_no_name = 30;
constexpr int log_code_no_open = 46;
constexpr int log_code_no_copy = 27;

// Owned copy of the file name; null means the default is filled in on the next request.
char* log_name = nullptr;

}  // namespace

int log_set_file(const char* name)
{
    log_name = liberate(log_name);
    if (name == nullptr) return 0;
    log_name = allocate_string(name);
    return log_name == nullptr ? log_code_no_copy : 0;
}

// The returned pointer belongs to this module and ends with the next log_set_file, which releases
// it.
const char* log_file_name()
{
    if (log_name == nullptr) log_name = allocate_string("./ozu.log");
    return log_name;
}

// Returns 0 or one of the codes above. Null text is logged as empty; "started" from process 4321
// gives a line like "1700000000:4321:0:started".
int log_append(const char* text)
{
    const char* name = log_file_name();
    if (name == nullptr) return log_code_no_name;
    std::FILE* file = platform_open_file(name, "ab");
    if (file == nullptr) return log_code_no_open;
    std::fprintf(file, "%u:%u:%u:%s\n", static_cast<unsigned>(std::time(nullptr)),
                 static_cast<unsigned>(platform_process_id()), 0u, text != nullptr ? text : "");
    std::fclose(file);
    return 0;
}

int log_debug(const char* text) { return check_debug() != 0 ? log_append(text) : 0; }
