// A child for the command tests: prints each argument it received between brackets, one per line, and
// exits with their number, so a test sees exactly how the command line was split.
#include "platform/platform.h"

#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argument_count, char** argument_list)
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // the same bytes as on Linux: no carriage returns added
#endif
    char** arguments = platform_arguments(&argument_count, argument_list);
    for (int index = 1; index < argument_count; index++) std::printf("[%s]\n", arguments[index]);
    return argument_count - 1;
}
