// Trusted authorities on Linux are files: the distribution's bundle, or the one the site names.
#include "platform/platform.h"

#include <cerrno>

const char* platform_default_trust_file() { return "/etc/ssl/certs/ca-certificates.crt"; }

int platform_system_authorities(platform_authority_sink add, void* user)
{
    (void)add;
    (void)user;
    errno = ENOSYS;
    return -1;
}
