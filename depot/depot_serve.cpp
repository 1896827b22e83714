// serve: the service and the depot on the library's HTTP server.
#include "depot/depot.h"
#include "depot/depot_internal.h"

#include <cstdio>

int depot_serve_command(int argument_count, char** argument_list)
{
    (void)argument_count;
    (void)argument_list;
    depot_complain("serve: this build has no HTTP server yet");
    return depot_exit_failure;
}
