// The ostrel-install executable: everything it does lives in the installer library.
#include "installer/installer.h"

int main(int argument_count, char** argument_list) { return installer_main(argument_count, argument_list); }
