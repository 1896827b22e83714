// The ostrel-serve executable: the example server, a directory served read-only.
#include "rest/rest_server.h"

int main(int argument_count, char** argument_list) { return rest_directory_server(argument_count, argument_list); }
