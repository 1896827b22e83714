// Names of files the library writes for itself (body files, loaded texts): a fresh UUID below the
// "rest" directory, which the caller has created.
#include "foundation/temporary_names.h"

#include "foundation/bounded_text.h"
#include "foundation/memory.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t rest_uuid_area = 40;
constexpr std::size_t rest_name_area = 1024;

}  // namespace

char* rest_uuid()
{
    unsigned char bytes[16];
    platform_uuid(bytes);
    // Printed as the platform's UUID record: one 32-bit field, two 16-bit fields, then eight bytes.
    unsigned first = (unsigned(bytes[0]) << 24) | (unsigned(bytes[1]) << 16) | (unsigned(bytes[2]) << 8) | bytes[3];
    unsigned second = (unsigned(bytes[4]) << 8) | bytes[5];
    unsigned third = (unsigned(bytes[6]) << 8) | bytes[7];
    char text[rest_uuid_area];
    text_format(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", first, second, third, bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return allocate_string(text);
}

char* rest_temporary_name(const char* extension)
{
    char* uuid = rest_uuid();
    char name[rest_name_area];
    bool fits = text_format(name, sizeof name, "%s%s.%s", "rest/", uuid != nullptr ? uuid : "resttemp",
                            extension != nullptr ? extension : "tmp");
    uuid = liberate(uuid);
    return fits ? allocate_string(name) : nullptr;
}
