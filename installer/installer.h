// The installer application: entry, command line, local checks, installation record,
// database environment and the run modes.
#pragma once

// Command line and entry.
int installer_main(int argument_count, char** argument_list);
int run_command_line(int argument_count, char** argument_list);
void echo_command_line(int argument_count, char** argument_list);
int show_usage();
int show_help(int status);
int record_product_identity();

// Local checks and the unpack mode.
int check_configuration();
int check_database();
int check_hostname();
int unpack_mode();

// Installation record below SOFTWARE\Ostrel\Installation.
int record_installation(const char* nature);
int read_installation();

// Database environment below SOFTWARE\Ostrel\Environment.
int write_database_environment();

// Run modes.
int install_mode();
int update_mode();
int check_mode();
