// Placeholder until the package reader lands.
#include "service/package.h"

#include "installer/steps.h"

int package_unpack()
{
    install_error(501, "package", "not available yet");
    return -1;
}
