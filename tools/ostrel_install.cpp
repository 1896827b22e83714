// The ostrel-install executable: everything it does lives in the installer library.
#include "installer/installer.h"
#include "platform/platform.h"

int main(int argument_count, char** argument_list)
{
    char** arguments = platform_arguments(&argument_count, argument_list);
    return installer_main(argument_count, arguments);
}
