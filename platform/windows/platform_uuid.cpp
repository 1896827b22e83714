// Random (version 4) UUIDs from the system's preferred random generator.
#include "platform/platform.h"
#include "platform/windows/windows_support.h"

#include <bcrypt.h>

#include <cstring>

void platform_uuid(unsigned char bytes[16])
{
    // Cannot fail with the system generator; were it to, the bytes are defined and still marked version 4.
    std::memset(bytes, 0, 16);
    BCryptGenRandom(nullptr, bytes, 16, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
}
