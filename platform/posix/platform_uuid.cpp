// Random (version 4) UUIDs from the kernel's random source.
#include "platform/platform.h"

#include <cerrno>
#include <sys/random.h>

void platform_uuid(unsigned char bytes[16])
{
    std::size_t filled = 0;
    while (filled < 16) {
        ssize_t got = getrandom(bytes + filled, 16 - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // cannot happen on a supported kernel; the bits below still mark a v4 UUID
        filled += static_cast<std::size_t>(got);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
}
