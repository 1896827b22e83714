// Entry of the tool: the command line into the settings record, the start-up registry probe,
// the usage and help texts, and the dispatch to one run mode whose result is the exit status.
#include "installer/installer.h"

#include "foundation/bounded_text.h"
#include "foundation/installation_settings.h"
#include "foundation/memory.h"
#include "foundation/tool_settings.h"
#include "foundation/steps.h"
#include "installer/service_steps.h"
#include "platform/platform.h"
#include "service/service.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns the argument list into one run of the tool. The saved command line and the values from the
// settings file go into the shared installation_settings record first, so that options, applied
// left to right, can override them. The key is settled only after the last option, then the proxy
// and the registry writes, and the mode left in the record picks the function to run. Failures on
// the way return their own exit status before any mode starts. The record keeps pointers into the
// argument list and into tool_settings strings, so both must stay in place for the whole run.
constexpr int code_incorrect_option = 35;         // failure line code and exit status
constexpr unsigned code_too_many_arguments = 7;   // the system's "argument list too long"
constexpr unsigned code_path_too_long = 36;       // the system's "file name too long"
constexpr unsigned code_settings_file = 22;       // the system's "invalid argument"
constexpr int status_settings_file = 7;
constexpr int status_key = 1;  // as a missing mandatory value
// The path takes index 0 and the arguments start at 1, so a full list puts its closing null at
// index most_arguments + 1, the last entry of the array.
constexpr std::size_t most_arguments = argument_entries - 2;  // the tool's path and the closing null
constexpr std::size_t key_area = 1024;
constexpr const char* key_from_input = "-";

const char* const help_banner = "\n WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-- ";

// A kind selects the case in command_apply_option. Another option that takes a value needs only a
// table row, while a new kind needs its own case there.
enum class option_kind { help, mode, proxy, trace, check, value, verbose, restart, debug };

struct command_option {
    const char* name;
    option_kind kind;
    int mode;                 // for mode options
    const char** value;       // for value options: the field that takes the next argument
};

// The value column holds the address of a field in the settings record, which also serves as the
// option's identity: the domain and key options are recognised by comparing it.
const command_option command_options[] = {
    {"--help", option_kind::help, 0, nullptr},
    {"--update", option_kind::mode, mode_update, nullptr},
    {"--unpack", option_kind::mode, mode_unpack, nullptr},
    {"--proxy", option_kind::proxy, 0, nullptr},
    {"--trace", option_kind::trace, 0, nullptr},
    {"--check", option_kind::check, mode_check, nullptr},
    {"--account", option_kind::value, 0, &installation_settings.account},
    {"--key", option_kind::value, 0, &installation_settings.key},
    {"--engine", option_kind::value, 0, &installation_settings.engine},
    {"--hostname", option_kind::value, 0, &installation_settings.hostname},
    {"--domain", option_kind::value, 0, &installation_settings.domain},
    {"--verbose", option_kind::verbose, 0, nullptr},
    {"--restart", option_kind::restart, 0, nullptr},
    {"--debug", option_kind::debug, 0, nullptr},
};

// Only the whole text matches, so "--key=abc" is not found and ends the run as an incorrect
// option. The result points into the static table and stays valid.
const command_option* command_find_option(const char* argument)
{
    for (const command_option& option : command_options)
        if (std::strcmp(option.name, argument) == 0) return &option;
    return nullptr;
}

// Applies one option; returns the index of the last argument it used.
int command_apply_option(const command_option& option, int index, int argument_count, char** argument_list)
{
    switch (option.kind) {
    case option_kind::help:
        break;  // handled by the caller: nothing else may run
    case option_kind::mode:
        installation_settings.mode = option.mode;
        break;
    case option_kind::proxy:
        service_proxy = 1;
        break;
    case option_kind::trace:
        installation_settings.trace = 1;
        break;
    case option_kind::check:
        // Besides the mode, this raises verbose and debug to 2. Options apply in order, so a later
        // --verbose or --debug sets its level back to 1, and a later mode option replaces the
        // mode.
        installation_settings.mode = option.mode;
        installation_settings.verbose = 2;
        installation_settings.debug = 2;
        break;
    case option_kind::value:
        // The next argument is taken as it stands, even when it looks like an option: "--account
        // --debug" stores "--debug" as the account. With nothing left, the index returned equals
        // argument_count and the caller's loop ends.
        index++;
        // A domain option without a value keeps the default domain, so the record never lacks one.
        if (index < argument_count)
            *option.value = argument_list[index];
        else if (option.value != &installation_settings.domain)
            *option.value = nullptr;
        break;
    case option_kind::verbose:
        installation_settings.verbose = 1;
        break;
    case option_kind::restart:
        installation_settings.restart = 1;
        break;
    case option_kind::debug:
        installation_settings.debug = 1;
        break;
    }
    return index;
}

// Takes the key out of its argument, whose text becomes "-": the process list then shows "--key -",
// and so does the saved command line a self-update restarts with (the key reaches the restarted tool
// on its standard input).
void command_hide_key(char* argument)
{
    if (std::strcmp(argument, key_from_input) == 0) return;
    // The copy must be made before the text is wiped, because the key field still points at this
    // very argument. Without it the field would read "-" and command_settle_key would go on to
    // read standard input.
    installation_settings.key = allocate_string(argument);
    std::size_t length = std::strlen(argument);
    std::memset(argument, 0, length);
    argument[0] = key_from_input[0];
}

// "--key -": one line of standard input. 0, or the code of the failure line.
unsigned command_read_key()
{
    char line[key_area];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        installation_settings.key = nullptr;  // the configuration check reports the missing key
        return 0;
    }
    // Stops at the first carriage return or newline, so "abc\r\n" gives length 3 and both line
    // endings leave the same key.
    std::size_t length = std::strcspn(line, "\r\n");
    // No line ending before the end of input means fgets ran out of room. The key would be cut, so
    // it is refused instead of being used in part.
    if (line[length] == 0 && !std::feof(stdin)) return install_error(code_settings_file, "key", "longer than 1023 characters");
    line[length] = 0;
    // An empty line counts as no key. The copy is needed because the field outlives this
    // function's buffer.
    installation_settings.key = length > 0 ? allocate_string(line) : nullptr;
    std::memset(line, 0, sizeof line);
    return 0;
}

// The key of the run: --key, "--key -" (standard input), else the api_key setting.
unsigned command_settle_key(const char* given)
{
    // Once standard input is chosen its outcome is final: an empty line leaves the key null and
    // does not fall back to the api_key setting. The setting is used only when --key was absent or
    // had no value.
    if (given != nullptr && std::strcmp(given, key_from_input) == 0) return command_read_key();
    if (installation_settings.key == nullptr && !tool_settings.api_key.empty())
        installation_settings.key = tool_settings.api_key.c_str();
    return 0;
}

int command_dispatch()
{
    // Without a mode option the default case installs. The chosen function's result is handed back
    // unchanged as the exit status.
    switch (installation_settings.mode) {
    case mode_update:
        return update_mode();
    case mode_check:
        return check_mode();
    case mode_unpack:
        return unpack_mode();
    default:
        return install_mode();
    }
}

}  // namespace

int installer_main(int argument_count, char** argument_list)
{
    // A start without arguments prints the usage and returns 0 before sockets, settings or the
    // registry are touched.
    if (argument_count <= 1) return show_usage();
    return run_command_line(argument_count, argument_list);
}

// Needs at least the tool's path in the list: argument_list[0] is read unconditionally, and a
// count of 0 would turn into a huge number in the unsigned comparison below.
int run_command_line(int argument_count, char** argument_list)
{
    if (platform_socket_startup() != 0) {
        std::printf("Error initialising WSA.\n");
        return -1;
    }
    echo_command_line(argument_count, argument_list);
    // The saved command line restarts the tool after a self-update, so it must be whole.
    if (static_cast<std::size_t>(argument_count - 1) > most_arguments) {
        install_error(code_too_many_arguments, "command line", "more than 30 arguments");
        return code_incorrect_option;
    }
    // Measured on the original argument, since the stored copy is limited to the size of its
    // field. The area includes the closing null, hence "greater or equal".
    if (std::strlen(argument_list[0]) >= program_path_area) {
        install_error(code_path_too_long, "tool path", "longer than 1023 characters");
        return code_incorrect_option;
    }

    std::string settings_problem;
    std::string settings_warning;
    // Loaded before the options are read because the default domain and the version check come
    // from it. A failure is printed now but ends the run only after the option loop, so --help
    // still works with an unusable settings file.
    int settings_failed = tool_settings_load(&settings_problem, &settings_warning);
    if (settings_failed != 0) std::fprintf(stderr, "ostrel-install: settings file %s\n", settings_problem.c_str());
    if (!settings_warning.empty()) std::fprintf(stderr, "ostrel-install: warning: settings file %s\n", settings_warning.c_str());
    installation_settings.domain = tool_settings.default_domain.c_str();

    // The version check runs only when the site asks for it; otherwise the tool behaves as restarted.
    installation_settings.restart = tool_settings.version_check == "yes" ? 0 : 1;
    // Arguments are judged strictly in order: an unknown option before --help ends the run with a
    // failure, while --help before it shows the help and returns 0.
    for (int index = 1; index < argument_count; index++) {
        const command_option* option = command_find_option(argument_list[index]);
        if (option == nullptr)
            return static_cast<int>(install_error(code_incorrect_option, "incorrect option", argument_list[index]));
        if (option->kind == option_kind::help) return show_help(0);
        // Noted before the call below moves index onto the value. For "--key abc --debug", index
        // goes from 1 to 2, value is 2, and the loop continues at 3. When --key comes last, value
        // equals argument_count and there is no text to hide.
        int value = index + 1;
        index = command_apply_option(*option, index, argument_count, argument_list);
        if (option->value == &installation_settings.key && value < argument_count) command_hide_key(argument_list[value]);
    }
    if (settings_failed != 0) {
        install_error(code_settings_file, tool_settings_path(), "unusable settings file");
        return status_settings_file;
    }
    if (command_settle_key(installation_settings.key) != 0) return status_key;
    // The option only sets a flag, so the proxy is selected once, after all options are known and
    // wherever --proxy stood among them.
    if (service_proxy != 0) service_select_proxy();
    // A failed registry write stops the run before any mode starts. It shows the help, which ends
    // with the administrator notice, and returns status 1.
    if (record_product_identity() == 0) return show_help(1);
    remove_replaced_program();
    return command_dispatch();
}

void echo_command_line(int argument_count, char** argument_list)
{
    installation_settings_record& settings = installation_settings;
    text_copy(settings.program_path, sizeof settings.program_path, argument_list[0]);
    settings.arguments[0] = settings.program_path;
    announce_step("command line parameters");
    std::size_t stored = 1;
    // This runs before the caller checks the number of arguments, so the loop has to keep within
    // the array by itself.
    for (int index = 1; index < argument_count && stored <= most_arguments; index++) {
        // Stores the pointer, not a copy. That is why the "-" that command_hide_key writes later
        // also appears in this saved list.
        settings.arguments[stored++] = argument_list[index];
        announce_step(argument_list[index]);
    }
    settings.argument_count = static_cast<int>(stored);
    settings.arguments[stored] = nullptr;
}

int show_usage()
{
    const installation_settings_record& settings = installation_settings;
    std::printf("\n   Ostrel Installation ");
    std::printf("\n   Tool Version : %s ", settings.tool_version);
    std::printf("\n   Beta Date    : %s ", settings.tool_date);
    std::printf("\n   Host System  : %s ", settings.system);
    std::printf("\n   usage: install [ options ] \n");
    std::printf("\n   options: \n");
    std::printf("\n   --help              : display help information ");
    std::printf("\n   --proxy             : proxy server usage ");
    std::printf("\n   --uppack            : launch uppack operation ");
    std::printf("\n   --update            : launch update operation ");
    std::printf("\n   --account <uuid>    : specify account number ");
    std::printf("\n   --key <secret>      : specify account API key ");
    std::printf("\n   --hostname <name>   : specify host name ");
    std::printf("\n   --domain <domain>   : specify domain name ");
    std::printf("\n   --engine <database> : specify database engine\n\n");
    return 0;
}

// Returns the status it was given, so callers can show the help and leave in one statement: 0 for
// --help, 1 after a failed registry write.
int show_help(int status)
{
    std::printf("%s", help_banner);
    std::printf("\n Ostrel Installation Tool : Version %s ", installation_settings.tool_version);
    std::printf("%s", help_banner);
    std::printf("\n This installation tool is to be used for the installation of all ");
    std::printf("\n versions of Ostrel for Windows machines.\n");
    std::printf("\n The parameters of the installation will be provided by values of ");
    std::printf("\n the mandatory command line switchs, in order : \n");
    std::printf("\n   --account  <your_account_name>    ");
    std::printf("\n   --key      <your_account_api_key> ");
    std::printf("\n   --engine   <the_database_engine>  ");
    std::printf("\n   --hostname <the_machine_hostname> ");
    std::printf("\n   --domain   <the_machine_domain>   \n");
    std::printf("\n In the examples below, you should replace the upper case values ");
    std::printf("\n with your own information. The example has been shown over two ");
    std::printf("\n lines for conciseness and should be a single command line. \n");
    std::printf("\n .\\ostrel-win11 --account ACCOUNT --key KEY --engine ENGINE    ");
    std::printf("\n                  --hostname EXAMPLE --domain %s \n", tool_settings.default_domain.c_str());
    std::printf("\n The database engine type should be one of the following : \n");
    std::printf("\n   mariadb \n");
    std::printf("\n The installation process may take several minutes to complete so ");
    std::printf("\n please wait until the command returns to the shell prompt. \n");
    std::printf("\n An update of the Ostrel installation can be launched by ");
    std::printf("\n using the --update flag and providing the --key information. ");
    std::printf("%s", help_banner);
    std::printf("\n ***            MUST BE RUN AS AN ADMINISTRATOR               *** ");
    std::printf("\n WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-- \n\n");
    return status;
}

// Returns 1 on success and 0 on failure, the reverse of registry_set_value, where 0 is success.
// The system value is not tried when the product value fails, and a product value already written
// stays if the system value fails. The lengths passed leave out the closing null.
int record_product_identity()
{
    const installation_settings_record& settings = installation_settings;
    if (registry_set_value("\\Installation", "Product", settings.product, std::strlen(settings.product)) != 0)
        return 0;
    return registry_set_value("\\Installation", "System", settings.system, std::strlen(settings.system)) == 0 ? 1 : 0;
}
