// Registry actions below HKEY_LOCAL_MACHINE "SOFTWARE\Ostrel": one value per call, no handle kept.
#include "foundation/steps.h"

#include "foundation/bounded_text.h"
#include "foundation/memory.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstring>

namespace {

bool registry_key_path(char (&area)[registry_key_area], const char* suffix)
{
    return text_format(area, sizeof area, "%s%s", "SOFTWARE\\Ostrel", suffix != nullptr ? suffix : "");
}

}  // namespace

int registry_set_value(const char* suffix, const char* name, const char* data, std::size_t length)
{
    char key[registry_key_area];
    if (!registry_key_path(key, suffix)) {
        errno = ENAMETOOLONG;
        return platform_registry_cannot_open;
    }
    return platform_registry_write(key, name, data, length);
}

int registry_set_number(const char* suffix, const char* name, unsigned number)
{
    char text[256];
    text_format(text, sizeof text, "%u", number);
    return registry_set_value(suffix, name, text, std::strlen(text));
}

char* registry_get_value(const char* suffix, const char* name)
{
    char key[registry_key_area];
    if (!registry_key_path(key, suffix)) return nullptr;
    // One byte beyond the value area holds the terminating zero of a value that fills it exactly.
    char value[registry_value_area + 1];
    long length = platform_registry_read(key, name, value, registry_value_area);
    if (length < 0) return nullptr;
    value[length] = 0;
    return allocate_string(value);
}
