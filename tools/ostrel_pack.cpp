// The ostrel-pack executable: turns a gzip-compressed tar archive into a package.
#include "service/package.h"

int main(int argument_count, char** argument_list) { return package_pack_command(argument_count, argument_list); }
