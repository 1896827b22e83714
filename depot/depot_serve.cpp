// serve: the service and the depot on the library's HTTP server.
#include "depot/depot.h"
#include "depot/depot_internal.h"

#include <cstdio>

namespace {

const char depot_serve_help[] =
    "usage: ostrel-depot serve DIR\n"
    "Runs the service (/yst/api.php) and the depot (/ostrel/depot/current/, /ostrel-SYSTEM) in the\n"
    "foreground with the port, listen address, TLS configuration, threads and time-outs of\n"
    "DIR/depot.conf. One line per request goes to standard output; SIGTERM or SIGINT end it.\n";

}  // namespace

int depot_serve_command(int argument_count, char** argument_list)
{
    if (depot_wants_help(argument_count, argument_list)) {
        std::fputs(depot_serve_help, stdout);
        return depot_exit_ok;
    }
    depot_complain("serve: this build has no HTTP server yet");
    return depot_exit_failure;
}
