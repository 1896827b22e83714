// The ostrel-depot executable: every command lives in the depot library.
#include "depot/depot.h"

int main(int argument_count, char** argument_list) { return depot_main(argument_count, argument_list); }
