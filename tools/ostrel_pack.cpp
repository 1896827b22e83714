// The ostrel-pack executable: turns a gzip-compressed tar archive into a package.
#include "platform/platform.h"
#include "service/package.h"

int main(int argument_count, char** argument_list)
{
    char** arguments = platform_arguments(&argument_count, argument_list);
    return package_pack_command(argument_count, arguments);
}
